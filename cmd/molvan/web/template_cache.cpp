#include "cmd/molvan/web/template_cache.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

namespace web {

namespace ht = platform::htmltemplate;

namespace {

// File times have the kernel's coarse clock (a few milliseconds): a file
// written this recently may change again under the same time, so a set read
// from it is used once and not kept.
constexpr long long kSettledNs = 2'000'000'000;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

platform::Result<std::shared_ptr<const ht::Set>> TemplateCache::Get(
    const std::string& key, const std::vector<std::string>& files, const Build& build) {
    std::vector<Stamp> stamps(files.size());
    bool settled = true;
    const long long now = nowNs();
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) continue;  // the parse reports it
        stamps[i] = {static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<unsigned long long>(st.st_ino)};
        if (now - stamps[i].mtime_ns < kSettledNs) settled = false;
    }
    {
        std::shared_lock lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.stamps == stamps) {
            return it->second.set;
        }
    }
    auto parsed = build();
    if (!parsed) return parsed.error();
    auto set = std::make_shared<const ht::Set>(std::move(*parsed));
    if (settled) {
        std::unique_lock lock(mu_);
        entries_.insert_or_assign(key, Entry{std::move(stamps), set});
    }
    return set;
}

}  // namespace web
