/*
 * Turns PostgreSQL column values into C++ values and back, keeping no state between calls. Three
 * hand-written parsers read array, bytea and timestamp text, and the Decode overloads for those
 * types wrap them and pass the result to the caller. The DecodeBinary overloads also take the
 * column's type number, since raw bytes don't tell what they hold, and check it before reading.
 * Malformed input comes back as an error value, usually before the caller's variable is touched.
 */
#include "platform/pg/codec.hpp"

#include <charconv>
#include <chrono>
#include <limits>

namespace platform::pg {

namespace {

// Quotes at most 64 bytes of the input, so a huge column value can't swell the message. The cut
// counts bytes, so it may split a multi-byte character.
Error syntaxError(std::string_view what, std::string_view text) {
    std::string msg = "pg: invalid ";
    msg += what;
    msg += " \"";
    msg += text.substr(0, 64);
    if (text.size() > 64) msg += "...";
    msg += '"';
    return Error(std::move(msg));
}

// Returns -1 for a non-hex character; callers must test for that before shifting the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A fixed ASCII set: std::isspace would depend on the locale and is undefined for negative char
// values.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <class Int>
Status decodeInt(std::string_view text, Int& out, std::string_view what) {
    Int v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first foreign character, so "12x" is caught only by
    // comparing end. A value too large for Int sets ec: "40000" fails as int16_t.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return syntaxError(what, text);
    }
    out = v;
    return {};
}

// A cursor over timestamp text.
struct Scanner {
    // Only a view, so the text must outlive the scanner.
    std::string_view s;
    // Moves forward only: a failed digits() call doesn't restore it, so callers give up rather
    // than try another form.
    size_t i = 0;

    bool done() const { return i >= s.size(); }
    bool eat(char c) {
        if (!done() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Exactly `n` digits (n > 0), or at least `n` when `more` is set.
    bool digits(size_t n, bool more, int64_t& out) {
        size_t start = i;
        int64_t v = 0;
        // Without `more` the scan stops after n digits and leaves the rest: with n = 2, "123"
        // yields 2 digits and the "3" makes the caller's next eat() fail.
        while (!done() && s[i] >= '0' && s[i] <= '9' && (more || i - start < n)) {
            // Twelve digits at most keep v below 10^12, so the multiplication can't overflow; a
            // thirteenth digit fails the scan.
            if (i - start >= 12) return false;
            v = v * 10 + (s[i] - '0');
            ++i;
        }
        out = v;
        return i - start >= n;
    }
};

}  // namespace

// One pass with a single index. Each element, quoted or not, must leave the index on the ',' or
// '}' that ends it, which the foot of the loop then checks.
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view text) {
    std::vector<std::optional<std::string>> out;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != '{') return syntaxError("array", text);
    ++i;
    skipSpace();
    // "{}" needs its own branch, because the loop refuses an empty unquoted element, as in "{a,}".
    if (i < text.size() && text[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skipSpace();
            if (i >= text.size()) return syntaxError("array", text);
            if (text[i] == '{') return Error("pg: multi-dimensional arrays are not supported");
            std::string element;
            // Remembered so that a quoted "NULL" stays a four-letter string while a bare NULL
            // becomes nullopt.
            bool quoted = false;
            if (text[i] == '"') {
                quoted = true;
                ++i;
                for (;;) {
                    if (i >= text.size()) return syntaxError("array", text);
                    char c = text[i++];
                    if (c == '"') break;
                    if (c == '\\') {
                        if (i >= text.size()) return syntaxError("array", text);
                        c = text[i++];
                    }
                    element += c;
                }
                // Only blanks may follow the closing quote; in "a"b the b is refused by the
                // delimiter check below.
                skipSpace();
            } else {
                // Unquoted: up to the delimiter, backslash escapes, outer blanks trimmed.
                size_t keep = 0;  // length without trailing unescaped blanks
                for (;;) {
                    if (i >= text.size()) return syntaxError("array", text);
                    char c = text[i];
                    if (c == ',' || c == '}') break;
                    if (c == '"' || c == '{') return syntaxError("array", text);
                    ++i;
                    if (c == '\\') {
                        if (i >= text.size()) return syntaxError("array", text);
                        element += text[i++];
                        // An escaped blank counts as content. For a, backslash, blank, blank the
                        // element grows to 3 bytes but keep stays at 2, so only the last blank is
                        // trimmed.
                        keep = element.size();
                    } else {
                        element += c;
                        if (!isSpace(c)) keep = element.size();
                    }
                }
                element.resize(keep);
                // An empty string has to be written as "" to be accepted.
                if (element.empty()) return syntaxError("array", text);
            }
            // Setting bit 0x20 folds ASCII upper case to lower, so NULL, null and Null all match.
            if (!quoted && element.size() == 4 && (element[0] | 0x20) == 'n' &&
                (element[1] | 0x20) == 'u' && (element[2] | 0x20) == 'l' &&
                (element[3] | 0x20) == 'l') {
                out.emplace_back(std::nullopt);
            } else {
                out.emplace_back(std::move(element));
            }
            if (i >= text.size()) return syntaxError("array", text);
            if (text[i] == ',') {
                ++i;
                continue;
            }
            if (text[i] == '}') {
                ++i;
                break;
            }
            return syntaxError("array", text);
        }
    }
    skipSpace();
    // Refuses anything after the closing brace, such as "{a}b".
    if (i != text.size()) return syntaxError("array", text);
    return out;
}

std::string FormatArray(std::span<const std::string> elements) {
    size_t size = 2;
    // Two quotes and a comma per element, plus the two braces above. Escapes aren't counted, so
    // the string may still grow beyond this.
    for (const auto& e : elements) size += e.size() + 3;
    std::string out;
    out.reserve(size);
    out += '{';
    for (size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) out += ',';
        out += '"';
        for (char c : elements[k]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

Result<std::vector<uint8_t>> ParseByteaHex(std::string_view text) {
    // The prefix is two characters, so an even total length means whole digit pairs, and text[i +
    // 1] below stays in bounds. A bare \x gives an empty vector.
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
        return syntaxError("bytea", text);
    }
    std::vector<uint8_t> out;
    out.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return syntaxError("bytea", text);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

Result<Time> ParseTimestamp(std::string_view text) {
    using namespace std::chrono;
    if (text == "infinity" || text == "-infinity") {
        return Error("pg: timestamp \"" + std::string(text) + "\" cannot be represented");
    }
    // Keeps the full text for the error message, since the " BC" suffix is cut from text next.
    const std::string_view whole = text;
    // West of UTC the zero time is printed in the year 1 BC.
    const bool before_era = text.ends_with(" BC");
    if (before_era) text.remove_suffix(3);
    Scanner sc{text};
    // Fields that don't appear stay zero, which makes a date alone midnight UTC.
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, frac = 0;
    // The year may have more than four digits; month and day have exactly two.
    if (!sc.digits(4, true, year) || !sc.eat('-') || !sc.digits(2, false, month) || !sc.eat('-') ||
        !sc.digits(2, false, day)) {
        return syntaxError("timestamp", text);
    }
    int64_t offset = 0;
    if (!sc.done()) {
        if (!sc.eat(' ') && !sc.eat('T')) return syntaxError("timestamp", text);
        if (!sc.digits(2, false, hour) || !sc.eat(':') || !sc.digits(2, false, minute) ||
            !sc.eat(':') || !sc.digits(2, false, second)) {
            return syntaxError("timestamp", text);
        }
        if (sc.eat('.')) {
            size_t start = sc.i;
            while (!sc.done() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
                // Digits after the ninth are skipped without rounding.
                if (sc.i - start < 9) frac = frac * 10 + (sc.s[sc.i] - '0');
                ++sc.i;
            }
            size_t n = sc.i - start;
            if (n == 0) return syntaxError("timestamp", text);
            // Scales the fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight more zeros
            // make 500000000.
            for (; n < 9; ++n) frac *= 10;
        }
        if (sc.eat('Z')) {
        } else if (!sc.done()) {
            // The sign must be noted before eat() moves past it.
            bool negative = sc.s[sc.i] == '-';
            if (!sc.eat('+') && !sc.eat('-')) return syntaxError("timestamp", text);
            int64_t oh = 0, om = 0, os = 0;
            if (!sc.digits(2, false, oh)) return syntaxError("timestamp", text);
            if (sc.eat(':') && !sc.digits(2, false, om)) return syntaxError("timestamp", text);
            if (sc.eat(':') && !sc.digits(2, false, os)) return syntaxError("timestamp", text);
            if (oh > 15 || om > 59 || os > 59) return syntaxError("timestamp", text);
            // "-03:30" gives 10800 + 1800 = 12600 seconds, then -12600.
            offset = oh * 3600 + om * 60 + os;
            if (negative) offset = -offset;
        }
        if (!sc.done()) return syntaxError("timestamp", text);
    }
    if (hour > 23 || minute > 59 || second > 59) return syntaxError("timestamp", text);
    if (before_era) year = 1 - year;  // 1 BC is the year 0
    year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                       std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (year > 100000 || !ymd.ok()) return syntaxError("timestamp", text);
    // Subtracting the offset turns local time into UTC: 12:40 at +05:30 is 07:10 UTC.
    int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 +
                   second - offset;
    // The zero time as stored: midnight UTC of the year 1, in whatever zone
    // the session prints it.
    constexpr int64_t kZeroSeconds = -62'135'596'800;
    // Has to come before the BC refusal: "0001-12-31 19:00:00-05 BC" is this same instant and must
    // be accepted.
    if (secs == kZeroSeconds && frac == 0) return Time{};
    if (before_era) {
        return Error("pg: timestamp \"" + std::string(whole) + "\" before the common era");
    }
    int64_t nanos = 0;
    // Nanoseconds in 64 bits reach only about 292 years either side of 1970; the builtins return
    // true on overflow.
    if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, frac, &nanos)) {
        return Error("pg: timestamp \"" + std::string(text) + "\" out of range");
    }
    return Time::FromUnixNanos(nanos, static_cast<int32_t>(offset));
}

// Adds no terminating NUL; the caller must use the returned length.
size_t FormatTimestamp(const Time& t, char* out) {
    using namespace std::chrono;
    // ParseTimestamp maps this fixed text back to Time{}, so the zero time survives a round trip.
    if (t.IsZero()) {
        constexpr std::string_view kZero = "0001-01-01T00:00:00+00:00";
        std::copy(kZero.begin(), kZero.end(), out);
        return kZero.size();
    }
    auto local = t.utc + seconds(t.offset_seconds);
    // floor rounds towards the past, so in_day is never negative: one second before 1970 gives
    // 1969-12-31 and 86399 seconds, not a negative time of day.
    auto day_start = floor<days>(local);
    year_month_day ymd{day_start};
    int64_t in_day = (local - day_start).count();
    int64_t secs = in_day / 1'000'000'000;
    int64_t frac = in_day % 1'000'000'000;
    char* p = out;
    // Fills the field from its last digit backwards with leading zeros, so 7 in width 2 becomes
    // "07". Higher digits that don't fit are dropped.
    auto put = [&p](int64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) {
            p[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
    };
    put(static_cast<int>(ymd.year()), 4);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    put(secs / 3600, 2);
    *p++ = ':';
    // For secs = 45614 the three fields are 12, 760 % 60 = 40 and 14.
    put(secs / 60 % 60, 2);
    *p++ = ':';
    put(secs % 60, 2);
    if (frac != 0) {
        *p++ = '.';
        put(frac, 9);
    }
    int32_t off = t.offset_seconds;
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written; a negative value here would give wrong digits from put.
    if (off < 0) off = -off;
    put(off / 3600, 2);
    *p++ = ':';
    put(off / 60 % 60, 2);
    if (off % 60 != 0) {
        *p++ = ':';
        put(off % 60, 2);
    }
    return static_cast<size_t>(p - out);
}

Status Decode(std::string_view text, std::string& out) {
    out.assign(text);
    return {};
}

// Copies nothing: out points into the caller's buffer and is valid only as long as that is.
Status Decode(std::string_view text, std::string_view& out) {
    out = text;
    return {};
}

// The type of out sets the accepted range; the name serves only the error message.
Status Decode(std::string_view text, int64_t& out) { return decodeInt(text, out, "bigint"); }
Status Decode(std::string_view text, int32_t& out) { return decodeInt(text, out, "integer"); }
Status Decode(std::string_view text, int16_t& out) { return decodeInt(text, out, "smallint"); }

Status Decode(std::string_view text, bool& out) {
    if (text == "t" || text == "true") {
        out = true;
    } else if (text == "f" || text == "false") {
        out = false;
    } else {
        return syntaxError("boolean", text);
    }
    return {};
}

// from_chars also reads "NaN" and "Infinity", which PostgreSQL prints for such values. A number
// beyond double's range is an error.
Status Decode(std::string_view text, double& out) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return syntaxError("double precision", text);
    }
    out = v;
    return {};
}

Status Decode(std::string_view text, std::vector<uint8_t>& out) {
    auto r = ParseByteaHex(text);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
}

Status Decode(std::string_view text, Time& out) {
    auto r = ParseTimestamp(text);
    if (!r) return r.error();
    out = *r;
    return {};
}

Status Decode(std::string_view text, std::vector<std::optional<std::string>>& out) {
    auto r = ParseArray(text);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
}

// For callers with no place for NULL: the first one fails the call, and out then holds just the
// elements before it.
Status Decode(std::string_view text, std::vector<std::string>& out) {
    auto r = ParseArray(text);
    if (!r) return r.error();
    out.clear();
    out.reserve(r->size());
    for (auto& e : *r) {
        if (!e) return Error("pg: array element is NULL");
        out.push_back(std::move(*e));
    }
    return {};
}

namespace {

// Fixed type numbers of PostgreSQL's built-in types, compared with the column's type below.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kByteaOid = 17;
constexpr unsigned kNameOid = 19;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kTextOid = 25;
constexpr unsigned kBpcharOid = 1042;
constexpr unsigned kVarcharOid = 1043;

Error binaryTypeError(unsigned type, std::string_view what) {
    return Error("pg: cannot read the binary form of type " + std::to_string(type) + " as " +
                 std::string(what));
}

// The binary form of these types is their plain characters, so the bytes can be used unchanged.
bool isTextType(unsigned type) {
    return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid;
}

// A big-endian two's-complement integer of 2, 4 or 8 bytes, into Int when it fits.
template <class Int>
Status decodeBinaryInt(unsigned type, std::string_view bytes, Int& out, std::string_view what) {
    // The width follows the column's type, not Int, so an integer column can be read into an
    // int64_t. Zero marks a type that isn't an integer.
    const size_t width = type == kInt2Oid ? 2 : type == kInt4Oid ? 4 : type == kInt8Oid ? 8 : 0;
    if (width == 0) return binaryTypeError(type, what);
    if (bytes.size() != width) return Error("pg: bad binary integer in a result");
    uint64_t u = 0;
    // Without the cast a byte of 0x80 or above could be sign-extended and overwrite the bytes
    // already gathered.
    for (char c : bytes) u = u << 8 | static_cast<uint8_t>(c);
    const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
    // Moves the value's sign bit to bit 63 and back: the smallint bytes ff fe give 0xfffe, shift
    // 48, and come out as -2.
    const auto v = static_cast<int64_t>(u << shift) >> shift;  // sign-extended
    // Catches a wide column read into a narrow variable, such as bigint 3000000000 into int32_t.
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
        return Error("pg: value " + std::to_string(v) + " is out of range for type " +
                     std::string(what));
    }
    out = static_cast<Int>(v);
    return {};
}

}  // namespace

Status DecodeBinary(unsigned type, std::string_view bytes, std::string& out) {
    if (!isTextType(type)) return binaryTypeError(type, "text");
    out.assign(bytes);
    return {};
}

// Like the text overload, this only points into bytes, which must outlive out.
Status DecodeBinary(unsigned type, std::string_view bytes, std::string_view& out) {
    if (!isTextType(type)) return binaryTypeError(type, "text");
    out = bytes;
    return {};
}

Status DecodeBinary(unsigned type, std::string_view bytes, int64_t& out) {
    return decodeBinaryInt(type, bytes, out, "bigint");
}
Status DecodeBinary(unsigned type, std::string_view bytes, int32_t& out) {
    return decodeBinaryInt(type, bytes, out, "integer");
}
Status DecodeBinary(unsigned type, std::string_view bytes, int16_t& out) {
    return decodeBinaryInt(type, bytes, out, "smallint");
}

Status DecodeBinary(unsigned type, std::string_view bytes, bool& out) {
    if (type != kBoolOid) return binaryTypeError(type, "boolean");
    // The unsigned cast matters where char is signed: 0xff would be -1 and pass the test.
    if (bytes.size() != 1 || static_cast<uint8_t>(bytes[0]) > 1) {
        return Error("pg: bad binary boolean in a result");
    }
    out = bytes[0] == 1;
    return {};
}

// Binary bytea has no \x prefix or hex digits, so any length is valid, and zero bytes give an
// empty vector.
Status DecodeBinary(unsigned type, std::string_view bytes, std::vector<uint8_t>& out) {
    if (type != kByteaOid) return binaryTypeError(type, "bytea");
    out.assign(bytes.begin(), bytes.end());
    return {};
}

}  // namespace platform::pg
