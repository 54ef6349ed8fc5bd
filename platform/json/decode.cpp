/*
 * Turns scanned JSON tokens into C++ values. Decode scans the whole text, then Bind picks a Binder
 * method by destination type and passes it a token index; the method checks the token's kind,
 * converts its text and returns false after recording an error. That false travels up through the
 * recursive calls to Decode, which reads the stored error. The token stream, the path of entered
 * record fields and the first error are the state these calls share, so a Binder serves one
 * decode.
 */
#include "platform/json/decode.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/base/text.hpp"

namespace platform::json {

// An empty rest counts as blank. Other control characters, such as form feed, are data here
// because JSON does not treat them as white space.
bool OnlyWhitespace(std::string_view rest) {
    for (char c : rest) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

namespace detail {
namespace {

std::string_view kindName(TokenKind kind) {
    switch (kind) {
        case TokenKind::kObject:
            return "object";
        case TokenKind::kArray:
            return "array";
        case TokenKind::kString:
            return "string";
        case TokenKind::kNumber:
            return "number";
        case TokenKind::kTrue:
        case TokenKind::kFalse:
            return "bool";
        case TokenKind::kNull:
            break;
    }
    return "null";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only: bytes of multi-byte UTF-8 characters must match exactly, so equal
// sizes are a precondition for any match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Built at compile time and indexed by the unsigned byte. Everything outside the alphabet holds
// -1, including '=' and line breaks, so a sign test is enough to stop the fast loop on them.
constexpr auto kBase64Values = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<int8_t>(i);
        t['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}();

// The cast matters where char is signed: a byte of 0x80 or more would otherwise give a negative
// index.
int8_t base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

Error base64Error(size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
}

// Standard padded base64; line breaks are skipped, anything else that is not
// of the alphabet, missing padding or data after padding is refused.
Status decodeBase64(std::string_view s, std::vector<uint8_t>& out) {
    // Whole quanta of the alphabet first, written in place: signatures are
    // long, and only the end or a line break needs the careful loop below.
    out.resize(s.size() / 4 * 3);
    // si is the next unread character and o the number of bytes produced so far.
    size_t si = 0;
    size_t o = 0;
    for (; si + 4 <= s.size(); si += 4, o += 3) {
        const int8_t a = base64Value(s[si]), b = base64Value(s[si + 1]), c = base64Value(s[si + 2]),
                     d = base64Value(s[si + 3]);
        // One -1 among the four makes the OR negative. Breaking before si moves lets the loop
        // below reread the same four characters and find the exact culprit.
        if ((a | b | c | d) < 0) break;
        // For "YWJj" the values 24, 22, 9 and 35 join into 0x616263, the bytes of "abc".
        const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        out[o] = static_cast<uint8_t>(v >> 16);
        out[o + 1] = static_cast<uint8_t>(v >> 8);
        out[o + 2] = static_cast<uint8_t>(v);
    }
    // Cuts off the space reserved but not filled, and any older content, so that push_back below
    // continues right after the last decoded byte.
    out.resize(o);
    auto newline = [&](size_t i) { return s[i] == '\n' || s[i] == '\r'; };
    for (;;) {
        uint32_t quantum[4] = {0, 0, 0, 0};
        size_t len = 4;
        bool last = false;
        for (size_t j = 0; j < 4; ++j) {
            // Input may end only between quanta. Inside one, the error points back by the
            // characters already taken: "YQ" ends with si = 2 and j = 2 and reports byte 0.
            if (si == s.size()) {
                if (j == 0) return {};
                return base64Error(si - j);
            }
            const char c = s[si++];
            if (int8_t v = base64Value(c); v >= 0) {
                quantum[j] = static_cast<uint32_t>(v);
                continue;
            }
            if (c == '\n' || c == '\r') {
                // Cancels the loop's ++j so a line break takes no place in the quantum. At j = 0
                // the unsigned value wraps and the increment brings it back to 0.
                --j;
                continue;
            }
            // Padding can stand only in the third or fourth place, since one character carries
            // just six bits: "Y===" fails at byte 1.
            if (c != '=' || j < 2) return base64Error(si - 1);
            if (j == 2) {  // a second '=' must follow
                while (si < s.size() && newline(si)) ++si;
                if (si == s.size()) return base64Error(s.size());
                if (s[si] != '=') return base64Error(si - 1);
                ++si;
            }
            while (si < s.size() && newline(si)) ++si;
            // Only line breaks may follow the padding; "YQ==x" is refused at byte 4.
            if (si < s.size()) return base64Error(si);
            // Two characters before the padding yield one byte, three yield two. "YQ==" gives the
            // values 24 and 16, hence 0x610000, of which only 0x61 is kept.
            len = j;
            last = true;
            break;
        }
        const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (len > 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (len > 3) out.push_back(static_cast<uint8_t>(v));
        if (last) return {};
    }
}

// Reads a number that from_chars found out of range: overflow is refused,
// underflow reads as zero or the nearest subnormal, as strtod gives it.
template <class F>
bool underflowed(std::string_view text, F& out) {
    // strtold needs a terminating NUL, which a view into a larger text does not promise.
    std::string copy(text);
    char* end = nullptr;
    const long double v = std::strtold(copy.c_str(), &end);
    // Both tests are needed: where long double has a wider range than F, 1e400 stays finite yet
    // exceeds the maximum of double; elsewhere it becomes infinite.
    if (std::isinf(v) || std::fabs(v) > std::numeric_limits<F>::max()) return false;
    out = static_cast<F>(v);
    return true;
}

// Succeeds only if the whole text is consumed. from_chars reports overflow and underflow with the
// same code, so that case goes to underflowed to be told apart.
template <class F>
bool parseFloat(std::string_view text, F& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc::result_out_of_range) return underflowed(text, out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

// Keeps the first error and drops later ones. Returning false lets callers write "return
// Fail(...)".
bool Binder::Fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
}

bool Binder::TypeError(size_t i, std::string_view want) {
    const Token& t = At(i);
    const auto [begin, end] = Locate(ts_.input, i);
    const bool container = t.kind == TokenKind::kObject || t.kind == TokenKind::kArray;
    auto detail = std::make_shared<DecodeDetail>();
    // A container is reported just past its opening bracket, a scalar just past its end: the
    // string in {"issue_id":"7"} spans bytes 12 to 15, so the offset is 15.
    detail->offset = static_cast<int64_t>(container ? begin + 1 : end);
    // BindRecord leaves its field entered when binding fails, so path_ still names the failing
    // place, as in "sub.b.c". Array positions and map keys are not part of it.
    for (std::string_view part : path_) {
        if (!detail->field.empty()) detail->field += '.';
        detail->field += part;
    }
    std::string got(kindName(t.kind));
    if (t.kind == TokenKind::kNumber) got += " " + std::string(Text(i));
    std::string message = "json: cannot decode " + got + " into " +
                          (detail->field.empty() ? "value" : "field " + detail->field) +
                          " of type " + std::string(want);
    return Fail(Error::WithDetail(std::move(message), std::move(detail), &ErrType));
}

bool Binder::UnknownField(std::string_view key) {
    auto detail = std::make_shared<DecodeDetail>();
    detail->key = platform::Quote(key);
    std::string message = "json: unknown field " + detail->key;
    return Fail(Error::WithDetail(std::move(message), std::move(detail), &ErrUnknownField));
}

bool Binder::Bool(size_t i, bool& out) {
    const TokenKind kind = At(i).kind;
    if (kind != TokenKind::kTrue && kind != TokenKind::kFalse) return TypeError(i, "bool");
    out = kind == TokenKind::kTrue;
    return true;
}

// out is written before the range check, so after a failure it may hold an unusable value; Bind
// passes a local variable and narrows it only on success.
bool Binder::Signed(size_t i, int64_t min, int64_t max, int64_t& out) {
    if (At(i).kind != TokenKind::kNumber) return TypeError(i, "integer");
    const std::string_view text = Text(i);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // Fractions and exponents leave characters unread: "1.5" stops at the point and "1e3" at the
    // e, so both are refused even where the value is whole.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || out < min || out > max) {
        return TypeError(i, "integer");
    }
    return true;
}

bool Binder::Unsigned(size_t i, uint64_t max, uint64_t& out) {
    if (At(i).kind != TokenKind::kNumber) return TypeError(i, "unsigned integer");
    const std::string_view text = Text(i);
    // For an unsigned target from_chars accepts no minus sign, so "-1" fails instead of wrapping
    // round.
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || out > max) {
        return TypeError(i, "unsigned integer");
    }
    return true;
}

bool Binder::Double(size_t i, double& out) {
    if (At(i).kind != TokenKind::kNumber || !parseFloat(Text(i), out)) {
        return TypeError(i, "number");
    }
    return true;
}

// Parses straight into float, which applies float's own range and avoids rounding twice by way of
// double.
bool Binder::Float(size_t i, float& out) {
    if (At(i).kind != TokenKind::kNumber || !parseFloat(Text(i), out)) {
        return TypeError(i, "number");
    }
    return true;
}

bool Binder::String(size_t i, std::string& out) {
    if (At(i).kind != TokenKind::kString) return TypeError(i, "string");
    out.assign(Text(i));
    return true;
}

bool Binder::Base64(size_t i, std::vector<uint8_t>& out) {
    if (At(i).kind != TokenKind::kString) return TypeError(i, "base64 string");
    // The base64 error is passed on as it is, without field path or offset, and out may already
    // hold the bytes decoded before it.
    if (auto st = decodeBase64(Text(i), out); !st) return Fail(st.error());
    return true;
}

bool Binder::Time(size_t i, platform::Time& out) {
    if (At(i).kind != TokenKind::kString) return TypeError(i, "RFC 3339 time string");
    const std::string_view text = Text(i);
    // Nanosecond instants span the years 1678 to 2261 safely; keep others
    // away from the arithmetic.
    int year = 0;
    // The check applies only when four characters parse as a number; shorter or malformed text
    // goes on to ParseRFC3339 for its error. Year 1 also passes here, leaving the verdict on it to
    // the parser.
    auto r = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 4), year);
    if (r.ec == std::errc() && r.ptr == text.data() + 4 && (year < 1678 || year > 2261) &&
        year != 1) {
        return Fail(Error("parsing time \"" + std::string(text) +
                          "\" as RFC 3339: year outside 1678 to 2261"));
    }
    auto t = platform::Time::ParseRFC3339(text);
    if (!t) return Fail(t.error());
    out = *t;
    return true;
}

// Copies the source bytes rather than the token's text, so quotes, escapes and inner white space
// survive. Any kind of value is accepted.
bool Binder::RawText(size_t i, Raw& out) {
    const auto [begin, end] = Locate(ts_.input, i);
    out.text.assign(ts_.input.substr(begin, end - begin));
    return true;
}

bool Binder::Dom(size_t i, boost::json::value& out) {
    const Token& t = At(i);
    switch (t.kind) {
        case TokenKind::kObject: {
            auto& object = out.emplace_object();
            // A key's value sits at key + 1, and that value's next skips its whole subtree. In
            // {"a":[1,2],"b":3} key "a" is token 1, its array token 2 with next = 5, which is key
            // "b".
            for (size_t key = i + 1; key < t.next; key = At(key + 1).next) {
                boost::json::value item;
                if (!Dom(key + 1, item)) return false;
                // With duplicate keys the last value wins.
                object.insert_or_assign(Text(key), std::move(item));
            }
            return true;
        }
        case TokenKind::kArray: {
            auto& array = out.emplace_array();
            for (size_t item = i + 1; item < t.next; item = At(item).next) {
                // Appends a null and fills it in place; nothing else is appended to this array
                // during the recursion, so the reference stays valid.
                if (!Dom(item, array.emplace_back(nullptr))) return false;
            }
            return true;
        }
        case TokenKind::kString:
            out = Text(i);
            return true;
        case TokenKind::kNumber: {
            const std::string_view text = Text(i);
            const char* last = text.data() + text.size();
            int64_t s = 0;
            uint64_t u = 0;
            double d = 0;
            // The order keeps integers exact: signed first, then unsigned for values above the
            // int64_t maximum, and double only for what neither reads completely, such as 1.5.
            if (auto r = std::from_chars(text.data(), last, s);
                r.ec == std::errc() && r.ptr == last) {
                out = s;
            } else if (auto r = std::from_chars(text.data(), last, u);
                       r.ec == std::errc() && r.ptr == last) {
                out = u;
            } else if (parseFloat(text, d)) {
                out = d;
            } else {
                return TypeError(i, "number");
            }
            return true;
        }
        case TokenKind::kTrue:
        case TokenKind::kFalse:
            out = t.kind == TokenKind::kTrue;
            return true;
        case TokenKind::kNull:
            out = nullptr;
            return true;
    }
    return true;
}

// Two passes, so that an exact name wins even over an earlier field that differs only in case.
// Fields marked as not readable match in neither pass and thus count as unknown. readable must be
// at least as long as names.
int Binder::Match(std::span<const std::string_view> names, std::span<const bool> readable,
                  std::string_view key) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (readable[i] && names[i] == key) return static_cast<int>(i);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (readable[i] && equalFold(names[i], key)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace detail
}  // namespace platform::json
