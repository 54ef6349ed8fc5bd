#pragma once
// A logger's sink that keeps every line it is given, for tests that read the
// log a component wrote.
#include <mutex>
#include <string>
#include <string_view>

#include "internal/jsonlog/jsonlog.hpp"

namespace testsupport {

class LogCapture final : public jsonlog::Sink {
  public:
    platform::Result<size_t> Write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        text_.append(bytes);
        return bytes.size();
    }
    // Everything written so far, one JSON object a line.
    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace testsupport
