/*
 * Defines command-line flags, parses arguments against them and prints their help text. A typed
 * definition writes the default through the caller's pointer and stores a setter in formal_ that
 * turns text into a value. Parse moves an index over args_, with parseOne consuming one flag per
 * call until an argument that is not a flag, and then leaves the unconsumed arguments in args_.
 * Failures go through failf, which prints the message and the usage before returning the error.
 * Flags must be defined before Parse, which rejects unknown names other than the built-in help
 * ones.
 */
#include "platform/flag/flag.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "platform/base/text.hpp"

namespace platform::flag {

namespace {

// Keeps malformed text apart from well-formed numbers that do not fit, so that numStatus can word
// the two differently.
enum class NumError { kNone, kSyntax, kRange };

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78). It alters some non-letters too, such as '['
// into '{', so the result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Digit separators may stand only between digits, or between a base prefix
// and a digit.
bool underscoresOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, which is why "0x_1F" passes while "_1F" fails.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
            saw = '0';
        } else if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
        } else {
            if (saw == '_') return false;
            saw = '!';
        }
    }
    // An underscore at the very end has no digit after it, so "1_" is refused.
    return saw != '_';
}

// An unsigned number whose base comes from its prefix: 0b, 0o or 0 (octal),
// 0x, else decimal.
NumError parseUnsigned(std::string_view s, uint64_t& out) {
    out = 0;
    if (s.empty()) return NumError::kSyntax;
    // The prefix is cut from s below, but the underscore check needs the text with it.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // Also taken by a lone "0", which leaves no digits and yields 0, and by a bare "0x",
            // whose 'x' then fails as an octal digit.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, and
    // ten times that is 18446744073709551620, just above the maximum of 18446744073709551615.
    const uint64_t cutoff = kMax / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (isDigit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return NumError::kSyntax;
        }
        // Catches digits too large for the base, such as the 8 in "08", which is read as octal.
        if (d >= base) return NumError::kSyntax;
        if (n >= cutoff) {
            out = kMax;
            return NumError::kRange;
        }
        n *= base;
        const uint64_t next = n + d;
        // The product fits but adding the digit may still wrap: 18446744073709551610 + 6 becomes
        // 0, which is less than n.
        if (next < n) {
            out = kMax;
            return NumError::kRange;
        }
        n = next;
    }
    if (underscores && !underscoresOK(whole)) return NumError::kSyntax;
    out = n;
    return NumError::kNone;
}

// Parses the magnitude unsigned and applies the sign afterwards, because the negative range
// reaches one further than the positive one. On an error out stays 0.
NumError parseInt(std::string_view s, int64_t& out) {
    out = 0;
    if (s.empty()) return NumError::kSyntax;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    NumError err = parseUnsigned(s, magnitude);
    if (err == NumError::kSyntax) return err;
    constexpr uint64_t kCutoff = uint64_t{1} << 63;
    // A magnitude of exactly 2^63 is allowed only with a minus sign, where it is the smallest
    // int64_t.
    if (err == NumError::kRange || (!negative && magnitude >= kCutoff) ||
        (negative && magnitude > kCutoff)) {
        return NumError::kRange;
    }
    // Negating while still unsigned is well defined for 2^63 too, where negating an int64_t would
    // overflow.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return NumError::kNone;
}

// "inf", "infinity" (either with a sign) and "nan", in any letter case.
bool parseSpecial(std::string_view s, double& out) {
    // Folds only the first argument, so the second must be in lower case.
    auto equalsFold = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (lower(a[i]) != b[i]) return false;
        }
        return true;
    };
    double sign = 1;
    std::string_view rest = s;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        sign = rest[0] == '-' ? -1 : 1;
        rest.remove_prefix(1);
    }
    if (equalsFold(rest, "inf") || equalsFold(rest, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    // Equal sizes mean that no sign was removed, so "+nan" and "-nan" are not accepted.
    if (rest.size() == s.size() && equalsFold(rest, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// Decimal or hexadecimal (0x, with a mandatory p exponent) floating point.
NumError parseFloat(std::string_view s, double& out) {
    out = 0;
    if (parseSpecial(s, out)) return NumError::kNone;
    if (s.empty()) return NumError::kSyntax;
    const std::string_view whole = s;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    bool hex = false;
    if (s.size() > 2 && s[0] == '0' && lower(s[1]) == 'x') {
        hex = true;
        s.remove_prefix(2);
    }
    // Check the shape and collect the text without separators; `magnitude`
    // tells whether the value is at least 1, to tell overflow from underflow.
    std::string text;
    text.reserve(s.size());
    bool underscores = false;
    bool saw_dot = false;
    bool saw_digits = false;
    bool saw_nonzero = false;
    int64_t magnitude = 0;  // digit position of the leading non-zero digit
    size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c == '.') {
            if (saw_dot) return NumError::kSyntax;
            saw_dot = true;
        } else if (hex ? isHexDigit(c) : isDigit(c)) {
            saw_digits = true;
            if (c != '0') saw_nonzero = true;
            // Places the value as 0.d... times the base to this power: "100" gives 3, "0.001"
            // gives -2. Zeros before the first non-zero digit count only after the dot.
            if (saw_nonzero && !saw_dot) ++magnitude;
            if (!saw_nonzero && saw_dot) --magnitude;
        } else {
            break;
        }
        text += c;
    }
    // Refuses text such as "." or "e5" that has no mantissa digits.
    if (!saw_digits) return NumError::kSyntax;
    int64_t exponent = 0;
    const char exp_char = hex ? 'p' : 'e';
    if (i < s.size() && lower(s[i]) == exp_char) {
        text += s[i++];
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) text += s[i++];
        // The last character copied is '-' only if the exponent has a minus sign, since the
        // mantissa loop copies just digits and dots.
        const bool exp_negative = !text.empty() && text.back() == '-';
        if (i >= s.size() || !isDigit(s[i])) return NumError::kSyntax;
        for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
            if (s[i] == '_') {
                underscores = true;
                continue;
            }
            // Stops growing once it reaches 100000, so it never exceeds 999999 and cannot
            // overflow. The text still receives all the digits for from_chars.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
            text += s[i];
        }
        if (exp_negative) exponent = -exponent;
    } else if (hex) {
        return NumError::kSyntax;
    }
    // Anything left over, such as the "x" in "1.5x", makes the whole text invalid.
    if (i != s.size()) return NumError::kSyntax;
    if (underscores && !underscoresOK(whole)) return NumError::kSyntax;

    double value = 0;
    const auto format = hex ? std::chars_format::hex : std::chars_format::general;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    // On a range error from_chars still points past the number it matched, so this test is valid
    // before ec is looked at.
    if (end != text.data() + text.size()) return NumError::kSyntax;
    if (ec == std::errc::result_out_of_range) {
        // A hex digit is worth four binary places and the p exponent counts binary places, hence
        // the factor. For "1e400" the scale is 1 + 400 = 401, an overflow; for "1e-400" it is 1 -
        // 400 = -399, an underflow.
        const int64_t scale = hex ? magnitude * 4 + exponent : magnitude + exponent;
        if (saw_nonzero && scale > 0) {
            out = (negative ? -1 : 1) * std::numeric_limits<double>::infinity();
            return NumError::kRange;
        }
        value = 0;  // underflow: the nearest value is zero
    } else if (ec != std::errc()) {
        return NumError::kSyntax;
    }
    out = negative ? -value : value;
    return NumError::kNone;
}

bool parseBool(std::string_view s, bool& out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        // The comma operator stores the value first and then returns true for "recognised", which
        // is separate from the value itself.
        if (s == t) return out = true, true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return out = false, true;
    }
    return false;
}

Status numStatus(NumError err) {
    switch (err) {
        case NumError::kNone:
            return {};
        case NumError::kSyntax:
            return Error("parse error");
        case NumError::kRange:
            return Error("value out of range");
    }
    return {};
}

// A float default as the help text shows it.
std::string formatFloat(double v) {
    std::string out;
    platform::AppendFloat(out, v, 6);
    return out;
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

// Names are unique within a set. Since the typed definitions write the default before calling
// this, a duplicate throws after the caller's variable has already changed.
void FlagSet::define(std::string name, Flag flag) {
    if (formal_.contains(name)) {
        throw std::logic_error(name_.empty() ? "flag redefined: " + name
                                             : name_ + " flag redefined: " + name);
    }
    formal_.emplace(std::move(name), std::move(flag));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
    *p = value;
    define(std::move(name),
           Flag{Kind::Int, std::move(usage), std::to_string(value), [p](std::string_view s) {
                    int64_t v = 0;
                    NumError err = parseInt(s, v);
                    if (err == NumError::kNone) *p = v;
                    return numStatus(err);
                }});
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
    // The setter and the caller both keep this address, so owned_ must not move its elements as it
    // grows.
    auto* p = &std::get<int64_t>(owned_.emplace_back(int64_t{0}));
    IntVar(p, std::move(name), value, std::move(usage));
    return p;
}

void FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
    *p = value;
    define(std::move(name),
           Flag{Kind::Float, std::move(usage), formatFloat(value), [p](std::string_view s) {
                    double v = 0;
                    NumError err = parseFloat(s, v);
                    if (err == NumError::kNone) *p = v;
                    return numStatus(err);
                }});
}

double* FlagSet::Float64(std::string name, double value, std::string usage) {
    auto* p = &std::get<double>(owned_.emplace_back(0.0));
    Float64Var(p, std::move(name), value, std::move(usage));
    return p;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
    *p = value;
    define(std::move(name),
           Flag{Kind::String, std::move(usage), std::move(value), [p](std::string_view s) {
                    // Copies the characters, because the view points into args_, which Parse
                    // changes afterwards.
                    p->assign(s);
                    return Status{};
                }});
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
    auto* p = &std::get<std::string>(owned_.emplace_back(std::string()));
    StringVar(p, std::move(name), std::move(value), std::move(usage));
    return p;
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
    *p = value;
    define(std::move(name),
           Flag{Kind::Bool, std::move(usage), value ? "true" : "false", [p](std::string_view s) {
                    bool v = false;
                    if (!parseBool(s, v)) return Status(Error("parse error"));
                    *p = v;
                    return Status{};
                }});
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
    auto* p = &std::get<bool>(owned_.emplace_back(false));
    BoolVar(p, std::move(name), value, std::move(usage));
    return p;
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> fn) {
    // Has no variable and no default; the callback itself judges the text, and its error is
    // reported like that of a bad number.
    define(std::move(name), Flag{Kind::Func, std::move(usage), "", std::move(fn)});
}

Error FlagSet::failf(std::string message) {
    // Prints before the move below empties the message.
    Output() << message << '\n';
    usage();
    return Error(std::move(message));
}

void FlagSet::usage() const {
    if (usage_) {
        usage_();
        return;
    }
    if (name_.empty()) {
        Output() << "Usage:\n";
    } else {
        Output() << "Usage of " << name_ << ":\n";
    }
    PrintDefaults();
}

// Prints one entry per flag in the order of formal_. An int flag n with usage "number of `jobs`"
// and default 4 gives "  -n jobs", then on the next line "number of jobs (default 4)".
void FlagSet::PrintDefaults() const {
    std::string text;
    for (const auto& [name, flag] : formal_) {
        text.assign("  -").append(name);
        // A name in back quotes inside the usage names the value; else the type does.
        std::string usage = flag.usage;
        std::string value_name;
        if (size_t open = usage.find('`'); open != std::string::npos) {
            if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
                value_name = usage.substr(open + 1, close - open - 1);
                // The later quote goes first, so that the position of the earlier one stays valid.
                usage.erase(close, 1);
                usage.erase(open, 1);
            }
        }
        // Comparing the usage tells whether quotes were removed: an empty pair of back quotes
        // suppresses the type name as well.
        if (value_name.empty() && usage == flag.usage) {
            switch (flag.kind) {
                case Kind::Bool:
                    break;
                case Kind::Int:
                    value_name = "int";
                    break;
                case Kind::Float:
                    value_name = "float";
                    break;
                case Kind::String:
                    value_name = "string";
                    break;
                case Kind::Func:
                    value_name = "value";
                    break;
            }
        }
        if (!value_name.empty()) text.append(" ").append(value_name);
        // One-letter booleans keep their usage on the same line.
        text += text.size() <= 4 ? "\t" : "\n    \t";
        for (char c : usage) {
            if (c == '\n') {
                // Indents continuation lines of the usage like its first line.
                text += "\n    \t";
            } else {
                text += c;
            }
        }
        // Defaults equal to the type's zero value go unmentioned.
        const std::string_view zero = flag.kind == Kind::Bool                              ? "false"
                                      : flag.kind == Kind::Int || flag.kind == Kind::Float ? "0"
                                                                                           : "";
        // Strings are quoted so that spaces and the ends of the default can be seen.
        if (flag.def_value != zero && flag.kind == Kind::String) {
            text.append(" (default ").append(platform::Quote(flag.def_value)).append(")");
        } else if (flag.def_value != zero) {
            text.append(" (default ").append(flag.def_value).append(")");
        }
        text += '\n';
        Output() << text;
    }
}

// Parses the flag at args_[i]; `done` is set when flags end there.
Status FlagSet::parseOne(size_t& i, bool& done) {
    // Assumes the end and is cleared only after a flag was set, so each early return below stops
    // the loop in Parse.
    done = true;
    if (i >= args_.size()) return {};
    const std::string& arg = args_[i];
    // A lone "-" is an ordinary argument, not a flag; it and what follows stay in args_.
    if (arg.size() < 2 || arg[0] != '-') return {};
    size_t dashes = 1;
    if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {  // "--" ends the flags and is dropped
            ++i;
            return {};
        }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        // Returns before the index advances, so the malformed argument remains in args_, whereas
        // an unknown flag is consumed.
        return failf("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=' only: "-x=a=b" gives the name x and the value "a=b", and "-x=" gives
    // an explicit empty value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        // Reached only if the set defines no flag of that name, so a program can have its own -h.
        if (name == "help" || name == "h") {
            usage();
            return ErrHelp;
        }
        return failf("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::Bool) {
        // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
        // ends the flags. Turning it off needs "-v=false".
        if (!has_value) value = "true";
        if (Status st = flag.set(value); !st) {
            return failf("invalid boolean value " + platform::Quote(value) + " for -" +
                         std::string(name) + ": " + st.error().Message());
        }
    } else {
        if (!has_value && i < args_.size()) {
            // Takes the next argument whatever it looks like, so "-n -5" passes "-5" as the value.
            value = args_[i++];
            has_value = true;
        }
        if (!has_value) return failf("flag needs an argument: -" + std::string(name));
        if (Status st = flag.set(value); !st) {
            return failf("invalid value " + platform::Quote(value) + " for flag -" +
                         std::string(name) + ": " + st.error().Message());
        }
    }
    done = false;
    return {};
}

Status FlagSet::Parse(std::vector<std::string> arguments) {
    // Set before any work, so it holds after a failed parse too.
    parsed_ = true;
    args_ = std::move(arguments);
    size_t i = 0;
    Status result;
    for (bool done = false; !done;) {
        result = parseOne(i, done);
        if (!result) break;
    }
    // Runs after the loop because the names and values in parseOne are views into args_. For "-n 5
    // file", with n an int flag, i ends at 2 and only "file" remains.
    args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
    if (result || handling_ == ErrorHandling::ContinueOnError) return result;
    // std::exit does not destroy local objects, so a stream living on the caller's stack would
    // otherwise lose buffered text.
    Output().flush();
    // Asking for help counts as success and exits with 0; other errors exit with 2.
    std::exit(result.error().Is(ErrHelp) ? 0 : 2);
}

}  // namespace platform::flag
