#pragma once
// The structured logger: every entry is one JSON object on one line, written
// to a byte sink in a single write, so lines of concurrent callers never mix.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace jsonlog {

// Severity of an entry; LevelOff serves only as a minimum level.
enum Level : int8_t { LevelInfo = 0, LevelError = 1, LevelFatal = 2, LevelOff = 3 };

// "INFO", "ERROR", "FATAL"; empty for any other value.
std::string_view String(Level level);

// Where bytes go.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual platform::Result<size_t> Write(std::string_view bytes) = 0;
};

// A file descriptor: one write(2) per call, repeated only for what a partial
// write left over.
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    platform::Result<size_t> Write(std::string_view bytes) override;

  private:
    int fd_;
};

// The process's standard output (never destroyed, so usable until exit).
Sink& Stdout();

// Text properties of an entry, written in ascending key order.
using Properties = std::map<std::string, std::string, std::less<>>;

class Logger final : public Sink {
  public:
    Logger(Sink& out, Level min_level) : out_(out), min_level_(min_level) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Write failures are ignored here; Write reports them.
    void PrintInfo(std::string_view message, const Properties& properties = {});
    void PrintError(const platform::Error& err, const Properties& properties = {});
    void PrintError(std::string_view err, const Properties& properties = {});
    // Logs, then ends the process at once with status 1, even when the
    // level filter dropped the entry.
    [[noreturn]] void PrintFatal(const platform::Error& err, const Properties& properties = {});
    [[noreturn]] void PrintFatal(std::string_view err, const Properties& properties = {});

    // The logger as a sink (for the HTTP server's error log): the bytes become
    // the message of one ERROR entry. Returns the write's result, or 0 when
    // the level filter drops the entry.
    platform::Result<size_t> Write(std::string_view bytes) override;

  private:
    // `caller` is the return address into the code that called the logger,
    // where the trace starts.
    platform::Result<size_t> print(Level level, std::string_view message,
                                   const Properties& properties, const void* caller);

    Sink& out_;
    const Level min_level_;
    std::mutex mu_;
};

// A logger writing to `out` (which must outlive it) and dropping entries below `min_level`.
std::unique_ptr<Logger> New(Sink& out, Level min_level);

}  // namespace jsonlog
