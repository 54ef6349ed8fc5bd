/*
 * Builds template values and turns them into text, JSON and formatted times. Each value is a kind
 * tag plus a small union: text, lists, maps and functions made from owned data also hold a shared
 * owner in keep_, while borrowed text, records and list views hold bare pointers. Readers switch
 * on the kind and then read the matching union member, so the two must be set together. AppendText
 * and AppendJSON recurse through one element walker, and both append to the caller's string, so
 * nested values share a single buffer. Times print through AppendTime, which scans a layout from
 * left to right.
 */
#include "platform/htmltemplate/value.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/base/text.hpp"

namespace platform::htmltemplate {

// A linear scan in the order of Add, so the first of two members with the same name wins. The
// result points into members_; a later Add may reallocate the vector and leave it dangling.
const RecordType::Member* RecordType::Find(std::string_view name) const {
    for (const auto& m : members_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

namespace {

// Reads a List held by the value itself through the same two calls as a borrowed vector, so
// ListSize and ListAt need no special case for ownership.
const ListType kOwnedList{
    [](const void* l) { return static_cast<const List*>(l)->size(); },
    [](const void* l, size_t i) { return (*static_cast<const List*>(l))[i]; }};

// Writes s as a quoted JSON string that can also sit inside HTML or a script. In the switch,
// continue moves on to the next byte, while break falls through to the checks below it.
void appendJSONString(std::string_view s, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xE2 would be negative
        // and pass the c < 0x20 test.
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Masking the last bit matched
            // both, and this test tells them apart. Older JavaScript ends a line at either one,
            // even within a string literal.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips two bytes here and the third through the loop's ++i.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::kText) {
    auto owned = std::make_shared<const std::string>(std::move(s));
    // The view is taken from the string in its final place on the heap. Short strings keep their
    // characters inside the object, so a pointer taken from s before the move could dangle. Moving
    // the shared_ptr afterwards leaves the string where it is.
    s_ = {owned->data(), owned->size()};
    keep_ = std::move(owned);
}

Value::Value(std::string_view s) : kind_(Kind::kText) {
    // Empty text needs no owner, so keep_ stays null and nothing is allocated.
    if (s.empty()) {
        s_ = {"", 0};
        return;
    }
    // The buffer is left uninitialised because the copy fills all of it. It has no terminating
    // zero, so readers must go by the length.
    auto owned = std::make_shared_for_overwrite<char[]>(s.size());
    std::copy(s.begin(), s.end(), owned.get());
    s_ = {owned.get(), s.size()};
    keep_ = std::move(owned);
}

Value::Value(List list) : kind_(Kind::kList) {
    auto owned = std::make_shared<const List>(std::move(list));
    // Lists carry their accessor table, which ListSize and ListAt call through. Maps and functions
    // leave the type null, as AsMap and AsFunc cast the object directly.
    r_ = {owned.get(), &kOwnedList};
    keep_ = std::move(owned);
}

Value::Value(Map map) : kind_(Kind::kMap) {
    auto owned = std::make_shared<const Map>(std::move(map));
    r_ = {owned.get(), nullptr};
    keep_ = std::move(owned);
}

Value::Value(const Time& t) : kind_(Kind::kTime) { t_ = {t.UnixNanos(), t.offset_seconds}; }

Value::Value(Func f) : kind_(Kind::kFunc) {
    auto owned = std::make_shared<const Func>(std::move(f));
    r_ = {owned.get(), nullptr};
    keep_ = std::move(owned);
}

// keep_ stays null, so the bytes must outlive this value and its copies.
Value Value::Borrow(std::string_view s, Trust trust) {
    Value v;
    v.kind_ = Kind::kText;
    v.trust_ = trust;
    v.s_ = {s.data(), s.size()};
    return v;
}

Value Value::Trusted(std::string s, Trust trust) {
    Value v(std::move(s));
    v.trust_ = trust;
    return v;
}

// Neither the object nor its type is owned; both must outlive the value, since fields are read
// later, on each lookup.
Value Value::Record(const void* object, const RecordType& type) {
    Value v;
    v.kind_ = Kind::kRecord;
    v.r_ = {object, &type};
    return v;
}

Value Value::ListView(const void* list, const ListType& type) {
    Value v;
    v.kind_ = Kind::kList;
    v.r_ = {list, &type};
    return v;
}

// Runs the getter on every call, with no caching, so a method member is executed each time it is
// looked up. The outer nullopt means there is no such member, which differs from a member whose
// value is null.
std::optional<Value> Value::Field(std::string_view name) const {
    if (kind_ != Kind::kRecord) return std::nullopt;
    const auto* m = AsRecordType().Find(name);
    if (m == nullptr) return std::nullopt;
    return m->get(r_.object);
}

bool Value::Truth() const {
    switch (kind_) {
        case Kind::kNull:
            return false;
        case Kind::kBool:
            return b_;
        case Kind::kInt:
            return i_ != 0;
        case Kind::kFloat:
            return f_ != 0;
        case Kind::kText:
            return s_.n != 0;
        case Kind::kList:
            return ListSize() != 0;
        case Kind::kMap:
            return !AsMap().empty();
        // Records, times and functions count as true whatever they contain, the zero time
        // included.
        default:
            return true;
    }
}

namespace {

// Calls `entry(key, element)` for each element of a list (key empty), map or
// record (its fields, not its methods) in order, with `sep` written between.
template <class Entry>
void appendElementsTo(std::string& out, const Value& v, char sep, const Entry& entry) {
    bool first = true;
    auto each = [&](std::string_view key, const Value& e) {
        if (!first) out += sep;
        first = false;
        entry(key, e);
    };
    switch (v.kind()) {
        case Value::Kind::kList:
            for (size_t i = 0, n = v.ListSize(); i < n; ++i) each({}, v.ListAt(i));
            return;
        case Value::Kind::kMap:
            for (const auto& [k, e] : v.AsMap()) each(k, e);
            return;
        case Value::Kind::kRecord:
            for (const auto& m : v.AsRecordType().Members()) {
                // The method test comes before get, so printing a record never runs its methods.
                if (!m.is_method) each(m.name, m.get(v.AsRecordObject()));
            }
            return;
        default:
            return;
    }
}

}  // namespace

void Value::AppendText(std::string& out) const {
    switch (kind_) {
        case Kind::kNull:
            out += "<nil>";
            return;
        case Kind::kBool:
            out += b_ ? "true" : "false";
            return;
        case Kind::kInt: {
            // An int64_t needs at most 20 characters, sign included, so to_chars can't run out of
            // room.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, i_);
            out.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        case Kind::kFloat:
            platform::AppendFloat(out, f_, 21);  // as Go prints a float64 with %v
            return;
        case Kind::kText:
            out.append(s_.p, s_.n);
            return;
        case Kind::kList:
            out += '[';
            appendElementsTo(out, *this, ' ',
                             [&](std::string_view, const Value& e) { e.AppendText(out); });
            out += ']';
            return;
        case Kind::kMap:
            out += "map[";
            appendElementsTo(out, *this, ' ', [&](std::string_view k, const Value& e) {
                out += k;
                out += ':';
                e.AppendText(out);
            });
            out += ']';
            return;
        case Kind::kRecord:
            out += '{';
            // Field names are dropped here, unlike in the JSON form: a record with fields 1 and
            // "a" prints as {1 a}.
            appendElementsTo(out, *this, ' ',
                             [&](std::string_view, const Value& e) { e.AppendText(out); });
            out += '}';
            return;
        case Kind::kTime:
            // The run of nines drops trailing zeros, so half a second prints as .5 and a whole
            // second prints no fraction.
            AppendTime(out, AsTime(), "2006-01-02 15:04:05.999999999 -0700");
            return;
        case Kind::kFunc:
            out += "<func>";
            return;
    }
}

// The trust mark plays no part here: text marked as HTML is quoted and escaped like any other.
void Value::AppendJSON(std::string& out) const {
    switch (kind_) {
        case Kind::kNull:
        case Kind::kFunc:
            out += "null";
            return;
        case Kind::kBool:
        case Kind::kInt:
            AppendText(out);
            return;
        case Kind::kFloat:
            // JSON has no notation for NaN or infinity, so those become null.
            if (std::isfinite(f_)) {
                AppendText(out);
            } else {
                out += "null";
            }
            return;
        case Kind::kText:
            appendJSONString(AsText(), out);
            return;
        case Kind::kTime:
            appendJSONString(AsTime().FormatRFC3339Nano(), out);
            return;
        case Kind::kList:
            out += '[';
            appendElementsTo(out, *this, ',',
                             [&](std::string_view, const Value& e) { e.AppendJSON(out); });
            out += ']';
            return;
        case Kind::kMap:
        case Kind::kRecord:
            out += '{';
            appendElementsTo(out, *this, ',', [&](std::string_view k, const Value& e) {
                appendJSONString(k, out);
                out += ':';
                e.AppendJSON(out);
            });
            out += '}';
            return;
    }
}

std::string_view Value::KindName() const {
    switch (kind_) {
        case Kind::kNull:
            return "nil";
        case Kind::kBool:
            return "bool";
        case Kind::kInt:
            return "int";
        case Kind::kFloat:
            return "float";
        case Kind::kText:
            return "string";
        case Kind::kList:
            return "list";
        case Kind::kMap:
            return "map";
        case Kind::kRecord:
            // The view points into the RecordType, so it's valid only as long as that type is.
            return AsRecordType().Name();
        case Kind::kTime:
            return "time";
        case Kind::kFunc:
            return "func";
    }
    return "?";
}

namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Sunday comes first to match weekday::c_encoding(), which is 0 for Sunday. Short names are the
// first three letters of these entries.
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Width is a minimum, never a cut: 7 at width 2 gives 07, 5 at width 2 with a space fill gives "
// 5", and year 1 at width 4 takes the slower path and gives 0001.
void pad(std::string& out, int64_t v, int width, char fill = '0') {
    if (v >= 0 && v < 100 && width <= 2) {  // most elements: two digits at most
        if (v >= 10) {
            out += static_cast<char>('0' + v / 10);
        } else if (width == 2) {
            out += fill;
        }
        out += static_cast<char>('0' + v % 10);
        return;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    for (auto i = end - digits; i < width; ++i) out += fill;
    out.append(digits, end);
}

}  // namespace

std::string FormatTime(const Time& t, std::string_view layout) {
    std::string out;
    out.reserve(layout.size() + 16);
    AppendTime(out, t, layout);
    return out;
}

void AppendTime(std::string& out, const Time& t, std::string_view layout) {
    using namespace std::chrono;
    // The zero time reads as 0001-01-01 00:00 UTC, a Monday.
    auto local = t.IsZero() ? sys_time<nanoseconds>{} : t.utc + seconds(t.offset_seconds);
    // floor rounds towards the past, so the time within the day is never negative. One nanosecond
    // before 1970 falls on 31 December 1969 at 23:59:59.999999999; a truncating cast would pick 1
    // January.
    auto day = floor<days>(local);
    year_month_day ymd{day};
    weekday wd{day};
    if (t.IsZero()) {
        ymd = year_month_day{year(1), January, std::chrono::day(1)};
        wd = Monday;
    }
    nanoseconds in_day = local - day;
    // For 14:07:09.5, secs is 50829 and frac is 500000000; the divisions below then give hour 14,
    // minute 847 % 60 = 7 and second 9.
    int64_t secs = duration_cast<seconds>(in_day).count();
    int64_t frac = (in_day - seconds(secs)).count();
    int year = static_cast<int>(ymd.year());
    int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
    // The loop header doesn't advance i, so each path must. An element that matches consumes its
    // own characters and continues; a break out of the outer switch reaches the copy at the
    // bottom, which consumes one.
    for (size_t i = 0; i < layout.size();) {
        // Consumes p if the layout has it at i and otherwise leaves i alone. substr shortens near
        // the end, so a partial element there just fails to match.
        auto take = [&](std::string_view p) {
            if (layout.substr(i, p.size()) != p) return false;
            i += p.size();
            return true;
        };
        // Must run after take, since it looks back at the consumed text to learn which form was
        // asked for. At offset 0, Z07:00 gives Z but -07:00 gives +00:00.
        auto zone = [&] {
            std::string_view used = layout.substr(0, i);
            bool z = used.size() >= 6 && (used.ends_with("Z07:00") || used.ends_with("Z0700"));
            bool colon = used.ends_with(":00");
            if (z && t.offset_seconds == 0) {
                out += 'Z';
            } else {
                int off = t.offset_seconds;
                out += off < 0 ? '-' : '+';
                // The sign is already written, so the parts must be positive: -12600 becomes
                // 12600, giving 3 hours and 210 % 60 = 30 minutes, or -03:30.
                if (off < 0) off = -off;
                pad(out, off / 3600, 2);
                if (colon) out += ':';
                pad(out, off / 60 % 60, 2);
            }
        };
        // Elements are told apart by their first character.
        switch (layout[i]) {
            case 'J':
                // The long name is tried first; otherwise "Jan" would match and leave "uary" in
                // the output. Monday and Mon need the same order.
                if (take("January")) {
                    out += kMonths[month - 1];
                    continue;
                }
                if (take("Jan")) {
                    out.append(kMonths[month - 1], 3);
                    continue;
                }
                break;
            case 'M':
                if (take("Monday")) {
                    out += kDays[wd.c_encoding()];
                    continue;
                }
                if (take("Mon")) {
                    out.append(kDays[wd.c_encoding()], 3);
                    continue;
                }
                if (take("MST")) {
                    out += t.offset_seconds == 0 ? "UTC" : "";
                    continue;
                }
                break;
            case '0':
                if (i + 1 < layout.size()) {
                    // A break in this inner switch leads to i += 2, which consumes both digits.
                    // The default copies just the zero, so the next character is judged afresh.
                    switch (layout[i + 1]) {
                        case '1':
                            pad(out, month, 2);
                            break;
                        case '2':
                            pad(out, mday, 2);
                            break;
                        case '3':
                            // On a 12-hour clock both 0 and 12 show as 12, and 13 shows as 1.
                            pad(out, hour % 12 == 0 ? 12 : hour % 12, 2);
                            break;
                        case '4':
                            pad(out, minute, 2);
                            break;
                        case '5':
                            pad(out, second, 2);
                            break;
                        case '6':
                            pad(out, year % 100, 2);
                            break;
                        default:
                            out += layout[i++];
                            continue;
                    }
                    i += 2;
                    continue;
                }
                break;
            case '2':
                // The four-digit year has to be tried before the single 2, which stands for the
                // day without padding. The 15 and 1 pair below works the same way.
                if (take("2006")) {
                    pad(out, year, 4);
                } else {
                    ++i;
                    pad(out, mday, 1);
                }
                continue;
            case '_':
                if (take("_2")) {
                    pad(out, mday, 2, ' ');
                    continue;
                }
                break;
            case '1':
                if (take("15")) {
                    pad(out, hour, 2);
                } else {
                    ++i;
                    pad(out, month, 1);
                }
                continue;
            case '3':
                ++i;
                pad(out, hour % 12 == 0 ? 12 : hour % 12, 1);
                continue;
            case '4':
                ++i;
                pad(out, minute, 1);
                continue;
            case '5':
                ++i;
                pad(out, second, 1);
                continue;
            case 'P':
                if (take("PM")) {
                    // The element is spelled PM in the layout whichever half of the day results;
                    // noon counts as PM and midnight as AM.
                    out += hour >= 12 ? "PM" : "AM";
                    continue;
                }
                break;
            case 'p':
                if (take("pm")) {
                    out += hour >= 12 ? "pm" : "am";
                    continue;
                }
                break;
            case 'Z':
                if (take("Z07:00") || take("Z0700")) {
                    zone();
                    continue;
                }
                break;
            case '-':
                // A dash that starts no zone is copied as it stands, like those in 2006-01-02.
                if (take("-07:00") || take("-0700")) {
                    zone();
                    continue;
                }
                break;
            case '.':
            case ',': {
                // Starts a fraction only before a 0 or a 9; other dots and commas are plain text.
                if (i + 1 >= layout.size() || (layout[i + 1] != '0' && layout[i + 1] != '9')) {
                    break;
                }
                char sep = layout[i];
                char kind = layout[i + 1];
                size_t n = 1;
                while (i + 1 + n < layout.size() && layout[i + 1 + n] == kind) ++n;
                // In 02.01.2006 the first dot is followed by a 0 and then a 1, so it's a separator
                // before the month and not a one-digit fraction.
                if (i + 1 + n < layout.size() && layout[i + 1 + n] >= '0' &&
                    layout[i + 1 + n] <= '9') {
                    break;  // not a fraction: a digit follows
                }
                char digits[16];
                std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
                // Takes the leading digits, so the fraction is cut and not rounded: 0.1239 s under
                // .000 gives .123. Runs longer than nine print nine digits.
                std::string_view f(digits, n > 9 ? 9 : n);
                if (kind == '9') {
                    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
                    // When all digits were zeros the separator is dropped too, so 05.999 at 9
                    // seconds exactly prints 09.
                    if (!f.empty()) {
                        out += sep;
                        out += f;
                    }
                } else {
                    out += sep;
                    out += f;
                }
                // Consumes the separator and the whole run, even the part beyond nine digits.
                i += 1 + n;
                continue;
            }
            default:
                break;
        }
        // Copies one byte of literal text; multi-byte UTF-8 characters pass through unchanged over
        // several turns.
        out += layout[i++];
    }
}

}  // namespace platform::htmltemplate
