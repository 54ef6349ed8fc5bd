// Where the web interface's files are, and versioned URLs for the static
// ones: a URL carries a hash of the file's content, so a changed file gets a
// new URL and a browser may keep what it fetched under the old one for good.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "cmd/molvan/web/funcs.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/http/static.hpp"

namespace web {

namespace {

struct Version {
    long long size = -1, mtime_ns = 0;
    unsigned long long inode = 0;
    std::string hash;  // 16 hex digits
};

// Versions of the files the templates named, by name below the static
// folder. A request's path is only ever looked up here, never opened.
struct VersionTable {
    std::shared_mutex mu;
    std::unordered_map<std::string, Version> by_name;
};

VersionTable& versions() {
    static VersionTable table;
    return table;
}

// FNV-1a: a cache key, not a secret; 64 bits keep collisions out of reach
// for a handful of files.
std::string contentHash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 14695981039346656037ull;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
    return out;
}

// The current version of `name` (rehashed when the file changed); empty when
// it cannot be read.
std::string currentVersion(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    Version now{static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                static_cast<unsigned long long>(st.st_ino),
                {}};
    VersionTable& t = versions();
    {
        std::shared_lock lock(t.mu);
        if (auto it = t.by_name.find(name); it != t.by_name.end() && it->second.size == now.size &&
                                            it->second.mtime_ns == now.mtime_ns &&
                                            it->second.inode == now.inode) {
            return it->second.hash;
        }
    }
    now.hash = contentHash(path);
    std::unique_lock lock(t.mu);
    t.by_name.insert_or_assign(name, now);
    return now.hash;
}

// The known version of a requested name; empty for a name no template used.
std::string knownVersion(const std::string& dir, std::string_view name) {
    {
        std::shared_lock lock(versions().mu);
        if (!versions().by_name.contains(std::string(name))) return {};
    }
    return currentVersion(dir, std::string(name));
}

std::string_view queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
            return pair.substr(key.size() + 1);
        }
    }
    return {};
}

bool hasWebFiles(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "html" / "base.layout.tmpl", ec);
}

}  // namespace

std::string FindWebDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path dir = exe.parent_path();
        for (int up = 0; up <= 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
            if (hasWebFiles(dir / "web")) return (dir / "web").string();
            if (dir == dir.root_path()) break;
        }
    }
    return "web";
}

std::string Web::Dir(std::string_view sub) const {
    std::string dir = App.Config.WebDir.empty() ? std::string("web") : App.Config.WebDir;
    dir.push_back('/');
    dir.append(sub);
    return dir;
}

std::string staticURL(const std::string& static_dir, std::string_view name) {
    std::string url = "/static/";
    url.append(name);
    if (std::string v = currentVersion(static_dir, std::string(name)); !v.empty()) {
        url.append("?v=").append(v);
    }
    return url;
}

Handler Web::Static() const {
    return
        [this, files = platform::http::FileServer(Dir("static"))](ResponseWriter& w, Request& r) {
            std::string_view name = r.params.Get("filepath");
            while (name.starts_with('/')) name.remove_prefix(1);
            const std::string_view asked = queryValue(r.raw_query, "v");
            const bool current = !asked.empty() && asked == knownVersion(Dir("static"), name);
            // Unversioned (or outdated) URLs are checked with the server on every use.
            w.Headers().Set("Cache-Control",
                            current ? "public, max-age=31536000, immutable" : "no-cache");
            files(w, r);
        };
}

}  // namespace web
