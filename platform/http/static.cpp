/*
 * Turns a route parameter or request path into a file below a root directory and answers with its
 * bytes, a listing, a redirect or an error. serveFile vets the name, opens it beneath the root,
 * settles the trailing slash and picks file or listing. serveContent then runs the preconditions,
 * chooses a type, parses the ranges and streams through copyFile. Status and headers go out before
 * the body, so whatever can change them is decided first. Nothing is kept between requests:
 * descriptors live in Fd objects on the stack, and the handler holds just the root and the
 * parameter name.
 */
#include "platform/http/static.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "platform/http/date.hpp"
#include "platform/http/response.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace {

using std::chrono::sys_seconds;

// Upper bound for one read and write in copyFile, which keeps its buffer at 64 KiB however large
// the file is.
constexpr size_t kChunk = 64 * 1024;

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
};

// Extensions are written in lower case and with their dot, because TypeByExtension lowers its
// argument and then compares for equality. An entry in upper case would never be found.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// Closes a descriptor on every way out.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is set to -1 so that its destructor does not close the descriptor that now
    // belongs to this object.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping leaves the old descriptor with `o`, whose destructor closes it. When serveFile
    // moves the index file into `fd`, the directory is closed as `index` goes out of scope.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Opens `rel` below `dir` for reading; the kernel refuses any resolution
// that would leave `dir` (through "..", absolute or escaping symlinks).
// Non-blocking so that a FIFO cannot stall the request.
Fd openBeneath(int dir, const char* rel) {
    // Zeroed as a whole, since openat2 rejects a non-zero mode when no file is to be created.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // An escape fails with EXDEV, which openError answers with 404. Symlinks that stay below `dir`
    // still resolve; the second flag refuses the /proc kind of link that jumps straight to an
    // object.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) {
        // Older kernels: the name is already free of ".." segments.
        fd = ::openat(dir, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    return Fd(static_cast<int>(fd));
}

// EXDEV stands for a path that tried to leave the root, and ELOOP for too many symlinks or a
// refused magic link. Both look to the client just like a missing file.
void openError(ResponseWriter& w, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:
        case ELOOP:
        case ENAMETOOLONG:
            return Error(w, "404 page not found", 404);
        case EACCES:
        case EPERM:
            return Error(w, "403 Forbidden", 403);
        default:
            return Error(w, "500 Internal Server Error", 500);
    }
}

// Compares whole segments: "/a/../b" is caught, while "a..b" and "..." pass. After the last slash
// find gives npos, which min turns into the size, so the next `i` lies past the end and stops the
// loop.
bool hasDotDotSegment(std::string_view p) {
    size_t i = 0;
    while (i <= p.size()) {
        size_t end = std::min(p.find('/', i), p.size());
        if (p.substr(i, end - i) == "..") return true;
        i = end + 1;
    }
    return false;
}

// Trailing slashes are dropped first, so "/sub/" gives "sub"; "/" alone gives an empty name. The
// result is a view into the argument.
std::string_view baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    return slash == p.npos ? p : p.substr(slash + 1);
}

// A redirect relative to the request, keeping its query.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
    if (!r.raw_query.empty()) {
        location += '?';
        location += r.raw_query;
    }
    // The location stays relative, so the client resolves it against the URL it asked for and the
    // handler need not know the route prefix in front of it.
    w.Headers().Set("Location", location);
    w.WriteHeader(301);
}

std::string_view trimSpace(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Takes an optional sign and then digits up to the end of `s`; anything else gives nullopt, and so
// does a number that does not fit.
std::optional<int64_t> parseInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, because signed overflow is undefined. With v =
        // 922337203685477580 a next digit 7 still fits and gives INT64_MAX, while 8 is refused.
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// --- Conditional requests ------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// An entity tag W/"..." or "..." at the start of `s`; the rest goes to `rest`.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
    s = trimSpace(s);
    // Index where the opening quote has to stand. The returned tag keeps its W/ prefix and both
    // quotes, which strongMatch and weakMatch rely on.
    size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// A weak tag begins with W instead of a quote, so it fails here even against an identical one. An
// empty tag fails as well.
bool strongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.substr(0, 2) == "W/") a.remove_prefix(2);
    if (b.substr(0, 2) == "W/") b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags; `match` decides for each one.
template <class F>
Cond scanTags(std::string_view list, Cond on_star, Cond on_match, Cond otherwise, F match) {
    // Commas and white space between tags are skipped. A malformed tag ends the walk, so the tags
    // behind it are not looked at and the result is `otherwise`.
    for (;;) {
        list = trimSpace(list);
        if (list.empty()) break;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return on_star;
        std::string_view rest;
        std::string_view tag = scanETag(list, rest);
        if (tag.empty()) break;
        if (match(tag)) return on_match;
        list = rest;
    }
    return otherwise;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whole seconds of modification time; 0 means unknown.
Cond checkModified(std::string_view field, int64_t mtime, bool since) {
    // kNone means that the field has no say: it is absent, its date cannot be parsed, or the file
    // time is unknown.
    if (field.empty() || mtime == 0) return Cond::kNone;
    auto t = ParseHTTPDate(field);
    if (!t) return Cond::kNone;
    // An equal time counts as not modified. With mtime and date both 100, `since` gives kFalse,
    // which leads to 304, and the opposite question gives kTrue, which lets the request go on.
    bool not_after = mtime <= t->time_since_epoch().count();
    if (since) return not_after ? Cond::kFalse : Cond::kTrue;
    return not_after ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(ResponseWriter& w) {
    Header& h = w.Headers();
    // A 304 has no body, so the headers describing one are removed. Last-Modified goes only when
    // an Etag is there to validate with instead.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!h.Get("Etag").empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
}

// Evaluates the preconditions in the order HTTP fixes. True when the answer
// is already sent; otherwise `range` holds the Range field still in force.
bool checkPreconditions(ResponseWriter& w, const Request& r, int64_t mtime,
                        std::string_view& range) {
    // Nothing in this code sets an Etag; one is used if the response already carries it. Without
    // it no listed tag can match, so If-Match with a tag ends in 412, while "*" still passes.
    std::string etag(w.Headers().Get("Etag"));
    Cond c = Cond::kNone;
    if (auto im = r.header.Get("If-Match"); !im.empty()) {
        c = scanTags(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                     [&](std::string_view t) { return strongMatch(t, etag); });
    } else {
        c = checkModified(r.header.Get("If-Unmodified-Since"), mtime, false);
    }
    if (c == Cond::kFalse) {
        w.WriteHeader(412);
        return true;
    }
    Cond none_match = Cond::kNone;
    if (auto inm = r.header.Get("If-None-Match"); !inm.empty()) {
        // A match means that the client's copy is current, hence kFalse: 304 for GET and HEAD, 412
        // for other methods.
        none_match = scanTags(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                              [&](std::string_view t) { return weakMatch(t, etag); });
    }
    if (none_match == Cond::kFalse) {
        if (isGetOrHead(r)) {
            writeNotModified(w);
        } else {
            w.WriteHeader(412);
        }
        return true;
    }
    // The date is asked only when If-None-Match was absent. A tag that did not match has already
    // shown a different version, even if the time in whole seconds is the same.
    if (none_match == Cond::kNone && isGetOrHead(r) &&
        checkModified(r.header.Get("If-Modified-Since"), mtime, true) == Cond::kFalse) {
        writeNotModified(w);
        return true;
    }
    range = r.header.Get("Range");
    if (range.empty() || !isGetOrHead(r)) return false;
    if (auto ir = r.header.Get("If-Range"); !ir.empty()) {
        // Either an entity tag that must match strongly, or a date that must
        // equal the modification time.
        std::string_view rest;
        // A date has no opening quote, so scanETag returns nothing for it and the field is parsed
        // as a time instead. If neither form holds, the range is dropped and the client gets the
        // whole file, not a piece that may not fit what it has.
        std::string_view tag = scanETag(ir, rest);
        bool keep = false;
        if (!tag.empty()) {
            keep = strongMatch(tag, etag);
        } else if (auto t = ParseHTTPDate(ir); t && mtime != 0) {
            keep = t->time_since_epoch().count() == mtime;
        }
        if (!keep) range = {};
    }
    return false;
}

// --- Ranges ---------------------------------------------------------------

struct Range {
    int64_t start;
    int64_t length;
    // The header names the last byte, not the one behind it: start 7 and length 3 of size 10 give
    // "bytes 7-9/10".
    [[nodiscard]] std::string contentRange(int64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Adds the ranges to `out` in the order asked for, each at least one byte long and within the
// file. A malformed piece makes the whole field invalid, and `out` may then hold earlier pieces
// that must not be used. A piece past the end is only skipped: for size 10, "bytes=20-,0-1" leaves
// 0-1, and kNoOverlap is reported only when nothing is left.
RangeError parseRanges(std::string_view s, int64_t size, std::vector<Range>& out) {
    if (s.empty()) return RangeError::kNone;
    constexpr std::string_view kUnit = "bytes=";
    if (s.substr(0, kUnit.size()) != kUnit) return RangeError::kInvalid;
    s.remove_prefix(kUnit.size());
    bool no_overlap = false;
    for (;;) {
        size_t comma = s.find(',');
        std::string_view range_text = trimSpace(s.substr(0, comma));
        bool last = comma == s.npos;
        s = last ? std::string_view{} : s.substr(comma + 1);
        if (!range_text.empty()) {
            size_t dash = range_text.find('-');
            if (dash == range_text.npos) return RangeError::kInvalid;
            std::string_view first = trimSpace(range_text.substr(0, dash));
            std::string_view second = trimSpace(range_text.substr(dash + 1));
            if (first.empty()) {
                // "-n": the last n bytes.
                if (second.empty() || second.front() == '-') return RangeError::kInvalid;
                auto n = parseInt(second);
                if (!n || *n < 0) return RangeError::kInvalid;
                // A zero suffix (or an empty file) selects nothing.
                int64_t len = std::min(*n, size);
                if (len == 0) {
                    no_overlap = true;
                } else {
                    // For size 10, "-3" gives start 7 and length 3; "-50" was cut to 10 and gives
                    // the whole file.
                    out.push_back({size - len, len});
                }
            } else {
                auto a = parseInt(first);
                if (!a || *a < 0) return RangeError::kInvalid;
                if (*a >= size) {
                    no_overlap = true;
                } else if (second.empty()) {
                    out.push_back({*a, size - *a});
                } else {
                    auto b = parseInt(second);
                    if (!b || *a > *b) return RangeError::kInvalid;
                    // The end is inclusive and cut to the last byte: "8-100" of size 10 ends at 9,
                    // which makes a length of 2.
                    int64_t end = std::min(*b, size - 1);
                    out.push_back({*a, end - *a + 1});
                }
            }
        }
        if (last) break;
    }
    if (no_overlap && out.empty()) return RangeError::kNoOverlap;
    return RangeError::kNone;
}

// Gives 60 random hex digits, new for each answer, so that the boundary is very unlikely to turn
// up in the file's own bytes.
std::string randomBoundary() {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::random_device rd;
    std::string b;
    b.reserve(60);
    for (int i = 0; i < 15; ++i) {
        uint32_t v = rd();
        for (int k = 0; k < 4; ++k) {
            b += kHexDigits[(v >> (k * 8)) & 15];
            b += kHexDigits[(v >> (k * 8 + 4)) & 15];
        }
    }
    return b.substr(0, 60);
}

// Copies `length` bytes from `offset`; false when reading or writing fails.
bool copyFile(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
    std::string buf;
    buf.resize(static_cast<size_t>(std::min<int64_t>(length, kChunk)));
    while (length > 0) {
        // pread leaves the descriptor's own position alone, so ranges can be copied in whatever
        // order they were asked for.
        ssize_t n =
            ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, kChunk)), offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the file is now shorter than fstat said. The headers are out by then, so
        // the copy can only stop.
        if (n <= 0) return false;
        if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
        offset += n;
        length -= n;
    }
    return true;
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t mtime,
                  int64_t size, int fd) {
    Header& h = w.Headers();
    // Set before the preconditions run, so that a 304 carries it too.
    if (mtime != 0)
        h.Set("Last-Modified", FormatHTTPDate(sys_seconds{std::chrono::seconds{mtime}}));
    std::string_view range_field;
    if (checkPreconditions(w, r, mtime, range_field)) return;

    // Kept apart from the header, because a multipart answer replaces Content-Type while each part
    // repeats the file's own type.
    std::string ctype(h.Get("Content-Type"));
    if (!h.Has("Content-Type")) {
        size_t dot = name.rfind('.');
        ctype = dot == name.npos ? std::string() : std::string(TypeByExtension(name.substr(dot)));
        if (ctype.empty()) {
            char head[kSniffLen];
            ssize_t n = ::pread(fd, head, sizeof head, 0);
            // An empty file or a failed read passes an empty view, for which the answer is plain
            // text.
            ctype = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
        }
        h.Set("Content-Type", ctype);
    }

    std::vector<Range> ranges;
    switch (parseRanges(range_field, size, ranges)) {
        case RangeError::kNone:
            break;
        case RangeError::kNoOverlap:
            if (size == 0) break;  // an empty file answers whole, not 416
            h.Set("Content-Range", "bytes */" + std::to_string(size));
            return Error(w, "invalid range: failed to overlap", 416);
        case RangeError::kInvalid:
            return Error(w, "invalid range", 416);
    }
    // Repeated or overlapping ranges can add up to more than the file: "0-9,0-9" of 10 bytes makes
    // 20, and the answer becomes a plain 200.
    int64_t total = 0;
    for (const Range& ra : ranges) total += ra.length;
    if (total > size) ranges.clear();  // asks for more than the file: send it whole

    int code = 200;
    int64_t send = size;
    std::string boundary;
    // Built in advance because Content-Length needs their exact sizes before the first body byte.
    // The loop at the end writes these same strings, so count and body agree.
    std::vector<std::string> part_heads;
    if (ranges.size() == 1) {
        code = 206;
        send = ranges[0].length;
        h.Set("Content-Range", ranges[0].contentRange(size));
    } else if (ranges.size() > 1) {
        code = 206;
        boundary = randomBoundary();
        send = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary;
            head += "\r\nContent-Range: " + ranges[i].contentRange(size);
            head += "\r\nContent-Type: " + ctype + "\r\n\r\n";
            send += static_cast<int64_t>(head.size()) + ranges[i].length;
            part_heads.push_back(std::move(head));
        }
        send += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
        h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    h.Set("Accept-Ranges", "bytes");
    // With a Content-Encoding set, the size of the file may not be the size that goes out, so no
    // length is given.
    if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send));
    w.WriteHeader(code);
    if (r.method == "HEAD") return;

    if (ranges.size() <= 1) {
        int64_t start = ranges.empty() ? 0 : ranges[0].start;
        (void)copyFile(w, fd, start, send);
        return;
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (!w.Write(part_heads[i])) return;
        if (!copyFile(w, fd, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
}

// --- Directories ----------------------------------------------------------

void listDirectory(ResponseWriter& w, int fd) {
    // fdopendir takes over the descriptor it is given and closedir closes it. Working on a
    // duplicate leaves `fd` open for fstatat and for its owner to close.
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
    if (dir == nullptr) {
        if (dup_fd >= 0) ::close(dup_fd);
        return Error(w, "Error reading directory", 500);
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not fill in d_type. Links are not followed, so a symlink to a
        // directory is listed without a slash; the redirect in serveFile adds it when the link is
        // opened.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(n, is_dir);
    }
    ::closedir(dir);
    // Sorted before the slashes are added, so "dir" comes ahead of "dir.txt". As "dir/" it would
    // come after, since '.' is smaller than '/'.
    std::sort(entries.begin(), entries.end());

    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (auto& [n, is_dir] : entries) {
        if (is_dir) n += '/';
        // '?' and '#' must stay part of the path; a ':' before the first
        // slash would read as a scheme.
        std::string href = EscapePath(n);
        std::string_view first = std::string_view(n).substr(0, n.find('/'));
        if (first.find(':') != first.npos) href.insert(0, "./");
        // The link is escaped for the URL first and for HTML second, the visible text for HTML
        // only: "q?.txt" links to "q%3F.txt" but is shown as it is.
        body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(body);
}

void serveFile(const std::string& root, std::string_view param, ResponseWriter& w,
               const Request& r) {
    std::string name(r.params.Get(param));
    // The path stands in only when the request has no parameters at all. If it has others but not
    // this one, the name becomes "/", the root itself.
    if (name.empty() && r.params.Items().empty()) name = r.path;
    if (name.empty() || name.front() != '/') name.insert(0, "/");
    // Never resolve what could climb out; '\\' and NUL have no business in a
    // file name from a URL either.
    if (name.find('\0') != name.npos || name.find('\\') != name.npos || hasDotDotSegment(name)) {
        return Error(w, "invalid URL path", 400);
    }
    constexpr std::string_view kIndex = "/index.html";
    // Keeps one URL per page: "/sub/index.html" is sent to "./", which is "/sub/". This happens
    // before the file system is asked, so it applies to a missing index as well.
    if (name.size() >= kIndex.size() && name.substr(name.size() - kIndex.size()) == kIndex) {
        return localRedirect(w, r, "./");
    }

    // RESOLVE_BENEATH refuses absolute names, so the leading slash goes, and "." stands for the
    // root. `name` keeps its trailing slash for the checks further down.
    std::string rel = CleanPath(name).substr(1);
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel.empty()) rel = ".";

    // O_PATH is enough for a directory that only serves as a starting point. The root is looked up
    // anew for each request.
    Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return openError(w, errno);
    Fd fd = openBeneath(root_fd.get(), rel.c_str());
    if (!fd) return openError(w, errno);
    struct stat st {};
    // Asks the open descriptor and not the path, so type, size and content belong to the same file
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return openError(w, errno);
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return Error(w, "404 page not found", 404);

    // Canonical URLs: directories end in a slash, files do not.
    if (is_dir && name.back() != '/') {
        return localRedirect(w, r, std::string(baseName(name)) + "/");
    }
    if (!is_dir && name.back() == '/') {
        // Seen from "/hello.txt/" the file lies one level up, hence "../hello.txt".
        return localRedirect(w, r, "../" + std::string(baseName(name)));
    }

    std::string_view file_name = baseName(name);
    if (is_dir) {
        // Looked up relative to the directory already open. If it is missing, unreadable or not a
        // regular file, the directory is listed instead.
        Fd index = openBeneath(fd.get(), "index.html");
        struct stat ist {};
        if (index && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
            fd = std::move(index);
            st = ist;
            is_dir = false;
            file_name = "index.html";
        }
    }
    if (is_dir) {
        int64_t mtime = st.st_mtim.tv_sec;
        if (isGetOrHead(r) &&
            checkModified(r.header.Get("If-Modified-Since"), mtime, true) == Cond::kFalse) {
            return writeNotModified(w);
        }
        w.Headers().Set("Last-Modified", FormatHTTPDate(sys_seconds{std::chrono::seconds{mtime}}));
        return listDirectory(w, fd.get());
    }
    serveContent(w, r, file_name, st.st_mtim.tv_sec, st.st_size, fd.get());
}

}  // namespace

// Lowers ASCII letters only, independent of the locale. The returned view points into the constant
// table, so it stays valid after the call.
std::string_view TypeByExtension(std::string_view ext) {
    std::string lower(ext);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    for (const TypeEntry& t : kTypes) {
        if (t.ext == lower) return t.type;
    }
    return {};
}

// The lambda owns both strings, so the handler can outlive the caller's. Nothing is opened here: a
// root that does not exist shows up as a 404 on each request.
Handler FileServer(std::string root_dir, std::string param) {
    return [root = std::move(root_dir), param = std::move(param)](ResponseWriter& w, Request& r) {
        serveFile(root, param, w, r);
    };
}

}  // namespace platform::http
