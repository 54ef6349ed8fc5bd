#include "platform/htmltemplate/value.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/base/text.hpp"

namespace platform::htmltemplate {

const RecordType::Member* RecordType::Find(std::string_view name) const {
    for (const auto& m : members_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

namespace {

const ListType kOwnedList{
    [](const void* l) { return static_cast<const List*>(l)->size(); },
    [](const void* l, size_t i) { return (*static_cast<const List*>(l))[i]; }};

void appendJSONString(std::string_view s, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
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
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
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
    s_ = {owned->data(), owned->size()};
    keep_ = std::move(owned);
}

Value::Value(List list) : kind_(Kind::kList) {
    auto owned = std::make_shared<const List>(std::move(list));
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
        default:
            return true;
    }
}

void Value::AppendText(std::string& out) const {
    switch (kind_) {
        case Kind::kNull:
            out += "<nil>";
            return;
        case Kind::kBool:
            out += b_ ? "true" : "false";
            return;
        case Kind::kInt: {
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
        case Kind::kList: {
            out += '[';
            for (size_t i = 0, n = ListSize(); i < n; ++i) {
                if (i != 0) out += ' ';
                ListAt(i).AppendText(out);
            }
            out += ']';
            return;
        }
        case Kind::kMap: {
            out += "map[";
            bool first = true;
            for (const auto& [k, v] : AsMap()) {
                if (!first) out += ' ';
                first = false;
                out += k;
                out += ':';
                v.AppendText(out);
            }
            out += ']';
            return;
        }
        case Kind::kRecord: {
            out += '{';
            bool first = true;
            for (const auto& m : AsRecordType().Members()) {
                if (m.is_method) continue;
                if (!first) out += ' ';
                first = false;
                m.get(r_.object).AppendText(out);
            }
            out += '}';
            return;
        }
        case Kind::kTime:
            out += FormatTime(AsTime(), "2006-01-02 15:04:05.999999999 -0700");
            return;
        case Kind::kFunc:
            out += "<func>";
            return;
    }
}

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
            for (size_t i = 0, n = ListSize(); i < n; ++i) {
                if (i != 0) out += ',';
                ListAt(i).AppendJSON(out);
            }
            out += ']';
            return;
        case Kind::kMap: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : AsMap()) {
                if (!first) out += ',';
                first = false;
                appendJSONString(k, out);
                out += ':';
                v.AppendJSON(out);
            }
            out += '}';
            return;
        }
        case Kind::kRecord: {
            out += '{';
            bool first = true;
            for (const auto& m : AsRecordType().Members()) {
                if (m.is_method) continue;
                if (!first) out += ',';
                first = false;
                appendJSONString(m.name, out);
                out += ':';
                m.get(r_.object).AppendJSON(out);
            }
            out += '}';
            return;
        }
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
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

void pad(std::string& out, int64_t v, int width, char fill = '0') {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    for (auto i = end - digits; i < width; ++i) out += fill;
    out.append(digits, end);
}

// The characters a layout element can begin with; any other one is written as it is.
bool beginsElement(char c) {
    return std::string_view("JM012345_PpZ-.,").find(c) != std::string_view::npos;
}

}  // namespace

std::string FormatTime(const Time& t, std::string_view layout) {
    using namespace std::chrono;
    // The zero time reads as 0001-01-01 00:00 UTC, a Monday.
    auto local = t.IsZero() ? sys_time<nanoseconds>{} : t.utc + seconds(t.offset_seconds);
    auto day = floor<days>(local);
    year_month_day ymd{day};
    weekday wd{day};
    if (t.IsZero()) {
        ymd = year_month_day{year(1), January, std::chrono::day(1)};
        wd = Monday;
    }
    nanoseconds in_day = local - day;
    int64_t secs = duration_cast<seconds>(in_day).count();
    int64_t frac = (in_day - seconds(secs)).count();
    int year = static_cast<int>(ymd.year());
    int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
    std::string out;
    out.reserve(layout.size() + 16);
    // The first character decides most comparisons without a call.
    auto starts = [&](size_t i, std::string_view p) {
        return layout[i] == p[0] && layout.substr(i, p.size()) == p;
    };
    for (size_t i = 0; i < layout.size();) {
        if (!beginsElement(layout[i])) {
            out += layout[i++];
            continue;
        }
        auto take = [&](std::string_view p) {
            if (!starts(i, p)) return false;
            i += p.size();
            return true;
        };
        if (take("January")) {
            out += kMonths[month - 1];
        } else if (take("Jan")) {
            out.append(kMonths[month - 1], 3);
        } else if (take("Monday")) {
            out += kDays[wd.c_encoding()];
        } else if (take("Mon")) {
            out.append(kDays[wd.c_encoding()], 3);
        } else if (take("2006")) {
            pad(out, year, 4);
        } else if (take("01")) {
            pad(out, month, 2);
        } else if (take("02")) {
            pad(out, mday, 2);
        } else if (take("_2")) {
            pad(out, mday, 2, ' ');
        } else if (take("15")) {
            pad(out, hour, 2);
        } else if (take("03")) {
            pad(out, hour % 12 == 0 ? 12 : hour % 12, 2);
        } else if (take("04")) {
            pad(out, minute, 2);
        } else if (take("05")) {
            pad(out, second, 2);
        } else if (take("06")) {
            pad(out, year % 100, 2);
        } else if (take("PM")) {
            out += hour >= 12 ? "PM" : "AM";
        } else if (take("pm")) {
            out += hour >= 12 ? "pm" : "am";
        } else if (take("Z07:00") || take("-07:00") || take("-0700") || take("Z0700")) {
            std::string_view used = layout.substr(0, i);
            bool z = used.size() >= 6 && (used.ends_with("Z07:00") || used.ends_with("Z0700"));
            bool colon = used.ends_with(":00");
            if (z && t.offset_seconds == 0) {
                out += 'Z';
            } else {
                int off = t.offset_seconds;
                out += off < 0 ? '-' : '+';
                if (off < 0) off = -off;
                pad(out, off / 3600, 2);
                if (colon) out += ':';
                pad(out, off / 60 % 60, 2);
            }
        } else if (take("MST")) {
            out += t.offset_seconds == 0 ? "UTC" : "";
        } else if (starts(i, ".0") || starts(i, ".9") || starts(i, ",0") || starts(i, ",9")) {
            char sep = layout[i];
            char kind = layout[i + 1];
            size_t n = 1;
            while (i + 1 + n < layout.size() && layout[i + 1 + n] == kind) ++n;
            if (i + 1 + n < layout.size() && layout[i + 1 + n] >= '0' && layout[i + 1 + n] <= '9') {
                out += layout[i++];  // not a fraction: a digit follows
                continue;
            }
            char digits[16];
            std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
            std::string f(digits, n > 9 ? 9 : n);
            if (kind == '9') {
                while (!f.empty() && f.back() == '0') f.pop_back();
                if (!f.empty()) {
                    out += sep;
                    out += f;
                }
            } else {
                out += sep;
                out += f;
            }
            i += 1 + n;
        } else if (take("1")) {
            out += std::to_string(month);
        } else if (take("2")) {
            out += std::to_string(mday);
        } else if (take("3")) {
            out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
        } else if (take("4")) {
            out += std::to_string(minute);
        } else if (take("5")) {
            out += std::to_string(second);
        } else {
            out += layout[i++];
        }
    }
    return out;
}

}  // namespace platform::htmltemplate
