/*
 * Formats scalars, base64 bytes, timestamps, raw JSON text and Boost DOM trees and appends them to
 * the writer's one output string. Raw text and DOM values are walked recursively through Open,
 * Next, Key and Close, so they take on the same layout as records. A value that cannot be encoded
 * is reported through Fail, which keeps the first error while writing goes on; AppendEncoded
 * checks it at the end and cuts the output back to its former length.
 */
#include "platform/json/encode.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "platform/json/base64.hpp"
#include "platform/json/tokens.hpp"

namespace platform::json::detail {
namespace {

// Shortest text that reads back as `v`: plain decimals for 1e-6 <= |v| < 1e21,
// otherwise exponent form with a one-digit negative exponent kept short
// ("1e-7", not "1e-07").
template <class F>
void appendFloat(std::string& out, F v) {
    char buf[64];
    const F abs = std::fabs(v);
    // Zero must be excluded, or it would fall below 1e-6 and come out as "0e+00". The upper bound
    // also keeps the text short enough for buf: 1e300 in fixed form would need 301 digits.
    const bool exp_form = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // to_chars writes at least two exponent digits. For "1e-07" n is 5, the 7 moves over the 0 and
    // n becomes 4; "1e-10" and "5e-324" do not match. Positive exponents start at 21, so they need
    // no trimming.
    if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

template <class F>
bool finite(Writer& w, F v) {
    if (std::isfinite(v)) return true;
    // NaN is tested first because NaN > 0 is false and would be reported as -Inf.
    w.Fail(Error(std::isnan(v) ? "json: unsupported value: NaN"
                               : (v > 0 ? "json: unsupported value: +Inf"
                                        : "json: unsupported value: -Inf")));
    return false;
}

// Re-emits a scanned value token by token; returns the index after it.
size_t emitTokens(Writer& w, const TokenStream& ts, size_t i) {
    const Token& t = ts.tokens[i];
    switch (t.kind) {
        case TokenKind::kObject:
        case TokenKind::kArray: {
            const bool object = t.kind == TokenKind::kObject;
            w.Open(object ? '{' : '[');
            size_t j = i + 1;
            // t.next is the index just past the container's last token. For {"a":[1]} the object
            // is token 0 with next 4, the key is 1, the array 2 and the number 3; the inner call
            // returns 4 and ends the loop.
            for (; j < t.next;) {
                w.Next(j == i + 1);
                if (object) w.Key(ts.Text(ts.tokens[j++]));
                j = emitTokens(w, ts, j);
            }
            w.Close(object ? '}' : ']', t.next == i + 1);
            return t.next;
        }
        case TokenKind::kString:
            w.String(ts.Text(t));
            break;
        case TokenKind::kNumber:
            // The number's own spelling is copied, so 1.50 keeps its last zero.
            w.RawNumber(ts.Text(t));
            break;
        case TokenKind::kTrue:
            w.Bool(true);
            break;
        case TokenKind::kFalse:
            w.Bool(false);
            break;
        case TokenKind::kNull:
            w.Null();
            break;
    }
    return i + 1;
}

}  // namespace

void Writer::Int(int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
    if (finite(*this, v)) appendFloat(out_, v);
}

// Kept apart from Double so that the shortest digits are chosen for float precision: 0.1F gives
// 0.1, not 0.10000000149011612.
void Writer::Float(float v) {
    if (finite(*this, v)) appendFloat(out_, v);
}

void Writer::Base64(std::span<const uint8_t> bytes) {
    // Written in place: a signature is 344 characters, and ballot boxes hold many.
    const size_t at = out_.size();
    // The extra 2 are the quotes. The pointer is taken only after resize, which may move the
    // string's storage.
    out_.resize(at + Base64Length(bytes.size()) + 2);
    char* p = out_.data() + at;
    *p++ = '"';
    p = EncodeBase64(p, bytes);
    *p = '"';
}

void Writer::Time(const platform::Time& t) {
    using namespace std::chrono;
    // Year 1 lies outside the range of nanosecond instants, so the zero time is written as fixed
    // text.
    if (t.IsZero()) {
        out_.push_back('"');
        out_.append(platform::Time::kZeroText);
        out_.push_back('"');
        return;
    }
    const auto local = t.utc + seconds(t.offset_seconds);
    // Rounds down, not toward zero, so in_day stays non-negative before 1970: one nanosecond
    // before the epoch is day -1 with 86399999999999 ns.
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());    // 1677..2262 for nanosecond instants
    const int64_t in_day = (local - day).count();  // nanoseconds
    const int64_t secs = in_day / 1'000'000'000;
    int64_t frac = in_day % 1'000'000'000;
    // The longest text is 37 characters: two quotes, 19 for date and time, 10 for the fraction and
    // 6 for the offset.
    char buf[40];
    char* p = buf;
    auto two = [&](int64_t v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    *p++ = '"';
    two(y / 100);
    two(y % 100);
    *p++ = '-';
    two(static_cast<unsigned>(ymd.month()));
    *p++ = '-';
    two(static_cast<unsigned>(ymd.day()));
    *p++ = 'T';
    two(secs / 3600);
    *p++ = ':';
    two(secs / 60 % 60);
    *p++ = ':';
    two(secs % 60);
    if (frac != 0) {
        int digits = 9;
        // Ends only because frac is not zero. 50000000 becomes 5 with digits at 2, and the fill
        // from the right then gives ".05".
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        *p++ = '.';
        for (int i = digits - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
        p += digits;
    }
    if (t.offset_seconds == 0) {
        *p++ = 'Z';
    } else {
        const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
        *p++ = t.offset_seconds < 0 ? '-' : '+';
        two(off / 3600);
        *p++ = ':';
        two(off / 60 % 60);
    }
    *p++ = '"';
    out_.append(buf, p);
}

// Both checks come before any output, so rejected text adds nothing to the string.
void Writer::RawText(std::string_view json) {
    TokenStream ts;
    auto end = Scan(json, ts);
    if (!end) {
        Fail(end.error().Wrap("json: invalid raw JSON"));
        return;
    }
    for (size_t i = *end; i < json.size(); ++i) {
        if (json[i] != ' ' && json[i] != '\t' && json[i] != '\n' && json[i] != '\r') {
            Fail(Error("json: invalid raw JSON: more than one value"));
            return;
        }
    }
    emitTokens(*this, ts, 0);
}

void Writer::Dom(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            Null();
            break;
        case boost::json::kind::bool_:
            Bool(v.get_bool());
            break;
        case boost::json::kind::int64:
            Int(v.get_int64());
            break;
        case boost::json::kind::uint64:
            Uint(v.get_uint64());
            break;
        case boost::json::kind::double_:
            Double(v.get_double());
            break;
        case boost::json::kind::string:
            String(v.get_string());
            break;
        case boost::json::kind::array: {
            Open('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                Next(first);
                first = false;
                Dom(item);
            }
            // first is still true only if the loop never ran, which is how Close learns that the
            // container is empty.
            Close(']', first);
            break;
        }
        case boost::json::kind::object: {
            Open('{');
            bool first = true;
            for (const auto& member : v.get_object()) {
                Next(first);
                first = false;
                Key(member.key());
                Dom(member.value());
            }
            Close('}', first);
            break;
        }
    }
}

}  // namespace platform::json::detail
