/*
 * Parses, decodes and re-escapes the query and path parts of a URL, and normalises paths. Query
 * text is cut at '&' by forEachPair, and parsePair decodes the two halves of each piece with
 * decodeInto before adding them to a Values. ParseQuery stops at the first failing pair, while
 * QueryValues goes on to the next. Cutting comes before decoding, so "%26" or "%3D" ends up as
 * data and not as a separator. Values is a flat vector searched from the front, which keeps order
 * and duplicates.
 */
#include "platform/http/url.hpp"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

namespace platform::http {

namespace urls = boost::urls;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending escape for the error text, as in: invalid URL escape "%zz".
Error badEscape(std::string_view s) {
    // Well-formed escapes are skipped whole, so the loop stops at the first broken one: in
    // "%41%zz" i goes from 0 to 3 and stays there. Expects text that did fail to decode; otherwise
    // i reaches the end and the quoted escape is empty.
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) break;
            i += 3;
        } else {
            ++i;
        }
    }
    // substr clamps at the end of the text, so a cut-off "%4" is quoted with its two characters.
    std::string_view esc = s.substr(i, 3);
    return Error::Of(ErrInvalidEscape, "invalid URL escape \"" + std::string(esc) + "\"");
}

// Decodes `s` into `out`; `plus_space` turns '+' into ' '.
Status decodeInto(std::string_view s, bool plus_space, std::string& out) {
    if (s.find('%') == std::string_view::npos && (!plus_space || s.find('+') == s.npos)) {
        out.assign(s);
        return {};
    }
    // This step checks the escapes without decoding them; badEscape scans again just to find the
    // text for the message.
    auto pct = urls::make_pct_string_view(s);
    if (!pct) return badEscape(s);
    // append_to adds to what the string holds, so old content has to go first.
    out.clear();
    pct->decode(urls::encoding_opts(plus_space), urls::string_token::append_to(out));
    return {};
}

// One "key=value" pair of a query (a missing '=' means an empty value).
Status parsePair(std::string_view pair, Values& into) {
    // Tested on the raw text: a literal ';' is refused, while "%3B" passes and decodes to ';'.
    if (pair.find(';') != std::string_view::npos) return ErrInvalidSemicolon;
    // The first '=' splits, so "x=1=2" gives key "x" and value "1=2".
    auto eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == pair.npos ? std::string_view{} : pair.substr(eq + 1);
    std::string key;
    std::string value;
    if (auto st = decodeInto(raw_key, true, key); !st) return st;
    if (auto st = decodeInto(raw_value, true, value); !st) return st;
    // Added after both halves have decoded, so a failing pair leaves `into` unchanged. QueryValues
    // relies on this to drop such a pair whole.
    into.Add(std::move(key), std::move(value));
    return {};
}

// Calls `f` for each non-empty '&'-separated piece until it returns false.
template <class F>
void forEachPair(std::string_view raw, F&& f) {
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == raw.npos ? std::string_view{} : raw.substr(amp + 1);
        // Leading, doubled and trailing '&' yield no pair: "&&a=1&" calls `f` once.
        if (pair.empty()) continue;
        if (!f(pair)) return;
    }
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Takes an unsigned char so that bytes from 0x80 up give table indexes within 0 to 15: 0xC3
// becomes "%C3".
void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

// The view points into the stored string and lasts until the items change. A missing key and an
// empty value look the same here; Has tells them apart.
std::string_view Values::Get(std::string_view key) const {
    for (const auto& [k, v] : items_) {
        if (k == key) return v;
    }
    return {};
}

bool Values::Has(std::string_view key) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

std::vector<std::string_view> Values::All(std::string_view key) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : items_) {
        if (k == key) out.emplace_back(v);
    }
    return out;
}

// The new pair goes to the end, so setting "b" in b, a, b leaves a, b.
void Values::Set(std::string_view key, std::string_view value) {
    Del(key);
    items_.emplace_back(std::string(key), std::string(value));
}

void Values::Del(std::string_view key) {
    items_.erase(
        std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; }),
        items_.end());
}

std::string Values::Encode() const {
    std::vector<const Item*> sorted;
    sorted.reserve(items_.size());
    for (const auto& i : items_) sorted.push_back(&i);
    // Sorts pointers, which leaves the items in place and copies no strings. The sort must be
    // stable to keep the values of a repeated key in order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Item* a, const Item* b) { return a->first < b->first; });
    std::string out;
    for (const Item* i : sorted) {
        if (!out.empty()) out += '&';
        out += QueryEscape(i->first);
        out += '=';
        out += QueryEscape(i->second);
    }
    return out;
}

Result<Values> ParseQuery(std::string_view raw_query) {
    Values values;
    // Starts as success, so a query without pairs, for which the lambda never runs, gives empty
    // Values.
    Status status;
    forEachPair(raw_query, [&](std::string_view pair) {
        status = parsePair(pair, values);
        return status.ok();
    });
    if (!status) return status.error();
    return values;
}

Values QueryValues(std::string_view raw_query) {
    Values values;
    forEachPair(raw_query, [&](std::string_view pair) {
        (void)parsePair(pair, values);
        return true;
    });
    return values;
}

Result<Values> ParseForm(std::string_view body) { return ParseQuery(body); }

Result<std::string> PercentDecodePath(std::string_view raw_path) {
    std::string out;
    if (auto st = decodeInto(raw_path, false, out); !st) return st.error();
    return out;
}

// Takes decoded text: '%' is escaped too, so passing "%2F" gives "%252F". '?' and '#' are escaped
// because they would end the path in a URL.
std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '/':
            case '$':
            case '&':
            case '+':
            case ',':
            case ':':
            case ';':
            case '=':
            case '@':
                out += ch;
                break;
            default:
                if (unreserved(c)) {
                    out += ch;
                } else {
                    appendEscaped(out, c);
                }
        }
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

bool IsCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    size_t i = 1;
    // i may equal the size: that last round sees the empty segment after a trailing slash, as in
    // "/a/", where i reaches 3.
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == path.npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        // An empty segment is only allowed as the trailing slash (or "/" itself).
        if (seg.empty() && end != path.size()) return false;
        if (seg == "." || seg == "..") return false;
        i = end + 1;
    }
    return true;
}

std::string CleanPath(std::string_view path) {
    if (IsCleanPath(path)) return std::string(path);
    std::string out;
    out.reserve(path.size() + 1);
    size_t i = 0;
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == path.npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // `out` works as a stack of "/segment" entries, and cutting at the last '/' pops one:
            // "/a/b" becomes "/a". At the root there is nothing to pop, so ".." has no effect.
            out.resize(out.empty() ? 0 : out.rfind('/'));
            continue;
        }
        out += '/';
        out += seg;
    }
    if (out.empty()) return "/";
    // Decided by the last character of the input: "/a/./" gives "/a/" but "/a/." gives "/a". An
    // empty input has already returned above, so back() has a character to read.
    if (path.back() == '/') out += '/';
    return out;
}

}  // namespace platform::http
