#pragma once
// Parsed template sets kept between requests while their files stay as they
// were: each use compares every file's size, modification time and inode
// with what they were when the set was parsed, so an edited, replaced or
// removed file takes effect with the next request.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/template.hpp"

namespace web {

class TemplateCache {
  public:
    using Build = std::function<platform::Result<platform::htmltemplate::Set>()>;

    // The set under `key` made of `files`; `build` parses it when there is
    // none yet or a file changed. Failures are not kept.
    platform::Result<std::shared_ptr<const platform::htmltemplate::Set>> Get(
        const std::string& key, const std::vector<std::string>& files, const Build& build);

  private:
    struct Stamp {
        long long size = -1;
        long long mtime_ns = 0;
        unsigned long long inode = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Entry {
        std::vector<Stamp> stamps;
        std::shared_ptr<const platform::htmltemplate::Set> set;
    };

    std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace web
