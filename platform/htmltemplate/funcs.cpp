/*
 * Implements the functions a template can call by name, together with the text formatting behind
 * them. FindBuiltin turns a name into a Callee, and each table entry takes its evaluated arguments
 * as a span, checks their count and kinds itself, and returns either a Value or an Error. The
 * print and escaping functions all build their text through Sprint, Sprintf or Value::AppendText.
 * The comparison functions share compare, whose result code they translate into a boolean. Nothing
 * is kept between calls, and formatting mistakes show up as "%!" markers in the output instead of
 * as errors.
 */
#include "platform/htmltemplate/funcs.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/base/text.hpp"
#include "platform/htmltemplate/escapers.hpp"

namespace platform::htmltemplate::detail {

namespace {

using Kind = Value::Kind;

Error argCount(std::string_view fn, size_t want, size_t got) {
    return Error("wrong number of args for " + std::string(fn) + ": want " + std::to_string(want) +
                 " got " + std::to_string(got));
}

Result<Value> fnNot(std::span<const Value> a) {
    if (a.size() != 1) return argCount("not", 1, a.size());
    return Value(!a[0].Truth());
}

// Text length is counted in bytes, so a character that takes two bytes in UTF-8 adds 2. Kinds
// without a length give an error, null included, instead of 0.
Result<Value> fnLen(std::span<const Value> a) {
    if (a.size() != 1) return argCount("len", 1, a.size());
    switch (a[0].kind()) {
        case Kind::kText:
            return Value(static_cast<int64_t>(a[0].AsText().size()));
        case Kind::kList:
            return Value(static_cast<int64_t>(a[0].ListSize()));
        case Kind::kMap:
            return Value(static_cast<int64_t>(a[0].AsMap().size()));
        default:
            return Error("len of type " + std::string(a[0].KindName()));
    }
}

// Checks only the kind; negative or too large values pass through, so the callers must do the
// range check against their own length.
Result<int64_t> toIndex(const Value& v) {
    if (v.kind() != Kind::kInt)
        return Error("cannot index slice/array with type " + std::string(v.KindName()));
    return v.AsInt();
}

// Walks into nested values one key at a time: with keys 2 and "name", the first pass replaces item
// with list element 2 and the second looks up "name" in that element. With no keys the value
// itself comes back.
Result<Value> fnIndex(std::span<const Value> a) {
    if (a.empty()) return argCount("index", 1, 0);
    Value item = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
        const Value& key = a[i];
        switch (item.kind()) {
            case Kind::kList:
            case Kind::kText: {
                auto idx = toIndex(key);
                if (!idx) return idx.error();
                int64_t n = item.kind() == Kind::kList ? static_cast<int64_t>(item.ListSize())
                                                       : static_cast<int64_t>(item.AsText().size());
                // The test is done on signed numbers, before the casts to size_t below, because a
                // negative index would turn into a huge unsigned one.
                if (*idx < 0 || *idx >= n)
                    return Error("index out of range: " + std::to_string(*idx));
                if (item.kind() == Kind::kList) {
                    item = item.ListAt(static_cast<size_t>(*idx));
                } else {
                    // Indexing text yields the byte as an integer. The step through unsigned char
                    // keeps it in 0 to 255; byte 0xC3 gives 195 even where char is signed.
                    item = Value(static_cast<int64_t>(
                        static_cast<unsigned char>(item.AsText()[static_cast<size_t>(*idx)])));
                }
                break;
            }
            case Kind::kMap: {
                if (key.kind() != Kind::kText)
                    return Error("value has type " + std::string(key.KindName()) +
                                 "; should be string");
                // A missing key yields null, not an error, but indexing further into that null
                // fails in the kNull case. The conditional produces a separate Value, so the entry
                // is copied out before item, which holds the map, is overwritten.
                auto it = item.AsMap().find(key.AsText());
                item = it == item.AsMap().end() ? Value() : it->second;
                break;
            }
            case Kind::kNull:
                return Error("index of untyped nil");
            default:
                return Error("can't index item of type " + std::string(item.KindName()));
        }
    }
    return item;
}

// Takes the value and up to three bounds: start, end and limit. The result is a new text or list,
// so the limit is only validated and has no effect on what is returned.
Result<Value> fnSlice(std::span<const Value> a) {
    if (a.empty()) return argCount("slice", 1, 0);
    const Value& item = a[0];
    if (a.size() > 4) return Error("too many slice indexes: " + std::to_string(a.size() - 1));
    int64_t cap;
    if (item.kind() == Kind::kList) {
        cap = static_cast<int64_t>(item.ListSize());
    } else if (item.kind() == Kind::kText) {
        if (a.size() == 4) return Error("cannot 3-index slice a string");
        cap = static_cast<int64_t>(item.AsText().size());
    } else {
        return Error("can't slice item of type " + std::string(item.KindName()));
    }
    // Bounds that are left out keep these defaults. For "hello" with bounds 1 and 3 this becomes
    // {1, 3, 5} and the result is "el"; with only 1 it stays {1, 5, 5} and gives "ello".
    int64_t idx[3] = {0, cap, cap};
    for (size_t i = 1; i < a.size(); ++i) {
        auto v = toIndex(a[i]);
        if (!v) return v.error();
        // A bound equal to the length is allowed, unlike in fnIndex, so slicing at the very end
        // gives an empty result.
        if (*v < 0 || *v > cap) return Error("index out of range: " + std::to_string(*v));
        idx[i - 1] = *v;
    }
    // Needed before the subtraction further down: to - from is unsigned and would wrap around if
    // start were past end.
    if (idx[0] > idx[1])
        return Error("invalid slice index: " + std::to_string(idx[0]) + " > " +
                     std::to_string(idx[1]));
    if (a.size() == 4 && idx[1] > idx[2])
        return Error("invalid slice index: " + std::to_string(idx[1]) + " > " +
                     std::to_string(idx[2]));
    auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
    if (item.kind() == Kind::kText)
        return Value(std::string(item.AsText().substr(from, to - from)));
    List out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) out.push_back(item.ListAt(i));
    return Value(std::move(out));
}

bool isNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kFloat; }

// -1, 0, 1; an error for values that cannot be compared.
Result<int> compare(const Value& x, const Value& y, bool ordered) {
    if (x.kind() != y.kind()) {
        if (x.IsNull() || y.IsNull()) {
            if (ordered) return Error("invalid type for comparison");
            return 1;  // nil equals only nil
        }
        return Error("incompatible types for comparison");
    }
    switch (x.kind()) {
        case Kind::kNull:
            if (ordered) return Error("invalid type for comparison");
            return 0;
        case Kind::kBool:
            if (ordered) return Error("invalid type for comparison");
            return x.AsBool() == y.AsBool() ? 0 : 1;
        case Kind::kInt:
            return x.AsInt() < y.AsInt() ? -1 : x.AsInt() > y.AsInt() ? 1 : 0;
        case Kind::kFloat:
            if (x.AsFloat() < y.AsFloat()) return -1;
            if (x.AsFloat() > y.AsFloat()) return 1;
            if (x.AsFloat() == y.AsFloat()) return 0;
            return 2;  // NaN: unordered and unequal
        case Kind::kText: {
            // The standard library promises only the sign of this result, so it is reduced to -1,
            // 0 or 1. A raw 2 would be taken for the NaN code.
            int c = x.AsText().compare(y.AsText());
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        case Kind::kTime: {
            auto a = x.AsTime(), b = y.AsTime();
            return a < b ? -1 : a > b ? 1 : 0;
        }
        // Reached even when both sides have the same kind, so two lists or two maps cannot be
        // tested for equality.
        default:
            return Error("non-comparable type " + std::string(x.KindName()));
    }
}

// True if the first argument equals at least one of the others. Arguments are tried from left to
// right and the first match ends the search, so 1, 1, "x" gives true, while 1, "x", 1 fails on the
// mismatched kinds before reaching the match.
Result<Value> fnEq(std::span<const Value> a) {
    if (a.size() < 2) return Error("missing argument for comparison");
    for (size_t i = 1; i < a.size(); ++i) {
        auto c = compare(a[0], a[i], false);
        if (!c) return c.error();
        if (*c == 0) return Value(true);
    }
    return Value(false);
}

Result<Value> fnNe(std::span<const Value> a) {
    if (a.size() != 2) return argCount("ne", 2, a.size());
    auto c = compare(a[0], a[1], false);
    if (!c) return c.error();
    return Value(*c != 0);
}

// One body serves all four ordering functions, which is why the count error says "comparison" and
// not the name used in the template.
template <int kWant>
Result<Value> fnOrder(std::span<const Value> a) {
    // kWant: 0 lt, 1 le, 2 gt, 3 ge
    if (a.size() != 2) return argCount("comparison", 2, a.size());
    // Looks at the first operand only; a second operand of another kind is rejected by compare.
    if (!isNumber(a[0]) && a[0].kind() != Kind::kText && a[0].kind() != Kind::kTime) {
        return Error("invalid type for comparison");
    }
    auto c = compare(a[0], a[1], true);
    if (!c) return c.error();
    int r = *c;
    // NaN makes all four orderings false. This has to come before the switch, where 2 would
    // otherwise count as greater.
    if (r == 2) return Value(false);
    switch (kWant) {
        case 0:
            return Value(r < 0);
        case 1:
            return Value(r <= 0);
        case 2:
            return Value(r > 0);
        default:
            return Value(r >= 0);
    }
}

Result<Value> fnPrint(std::span<const Value> a) { return Value(Sprint(a)); }

// Puts a space between all operands, whereas Sprint leaves it out next to text.
Result<Value> fnPrintln(std::span<const Value> a) {
    std::string s;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i != 0) s += ' ';
        a[i].AppendText(s);
    }
    s += '\n';
    return Value(std::move(s));
}

Result<Value> fnPrintf(std::span<const Value> a) {
    if (a.empty() || a[0].kind() != Kind::kText) return Error("printf needs a format text");
    return Value(Sprintf(a[0].AsText(), a.subspan(1)));
}

// The arguments are joined first and escaped as one string, so the spaces Sprint inserts are part
// of the escaped text. fnJS works the same way.
Result<Value> fnHTML(std::span<const Value> a) {
    std::string out;
    EscapeHTML(Sprint(a), out);
    return Value(std::move(out));
}

Result<Value> fnJS(std::span<const Value> a) {
    std::string out;
    EscapeJSString(Sprint(a), out);
    return Value(std::move(out));
}

Result<Value> fnURLQuery(std::span<const Value> a) {
    std::string s = Sprint(a), out;
    // Goes byte by byte so that a space can become '+' here, while the other bytes are handed to
    // EscapeURLQuery one at a time.
    for (char c : s) {
        if (c == ' ') {
            out += '+';
        } else {
            EscapeURLQuery(std::string_view(&c, 1), out);
        }
    }
    return Value(std::move(out));
}

// Calls a function held in a value, passing on the arguments after it. A failure is wrapped so the
// message shows that it came through call.
Result<Value> fnCall(std::span<const Value> a) {
    if (a.empty()) return argCount("call", 1, 0);
    if (a[0].kind() != Kind::kFunc)
        return Error("non-function of type " + std::string(a[0].KindName()));
    auto r = a[0].AsFunc()(a.subspan(1));
    if (!r) return r.error().Wrap("error calling call");
    return r;
}

constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"not", fnNot},         {"len", fnLen},     {"index", fnIndex}, {"slice", fnSlice},
    {"eq", fnEq},           {"ne", fnNe},       {"lt", fnOrder<0>}, {"le", fnOrder<1>},
    {"gt", fnOrder<2>},     {"ge", fnOrder<3>}, {"print", fnPrint}, {"printf", fnPrintf},
    {"println", fnPrintln}, {"html", fnHTML},   {"js", fnJS},       {"urlquery", fnURLQuery},
    {"call", fnCall},
};

// Writes kind=value, the form used inside the "%!" markers for both a wrong verb and surplus
// arguments.
void appendTypeValue(const Value& v, std::string& out) {
    out += v.KindName();
    out += '=';
    v.AppendText(out);
}

}  // namespace

// "and" and "or" are not in the table and come back as a kind without a function, so the caller
// has to evaluate them itself. An unknown name gives a default Callee.
Callee FindBuiltin(std::string_view name) {
    if (name == "and") return {Callee::Kind::kAnd};
    if (name == "or") return {Callee::Kind::kOr};
    for (const auto& [n, f] : kBuiltins) {
        if (n == name) return {Callee::Kind::kBuiltin, nullptr, f};
    }
    return {};
}

// Joins the arguments into one string. The integers 1 and 2, the text "a" and the integer 3 give
// "1 2a3": only the first pair has no text on either side.
std::string Sprint(std::span<const Value> args) {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) {
        // a space between operands when neither is text
        if (i != 0 && args[i].kind() != Kind::kText && args[i - 1].kind() != Kind::kText) s += ' ';
        args[i].AppendText(s);
    }
    return s;
}

// Parses each directive as flags, width, precision and verb, then formats the next argument. Most
// verbs fill body, which is padded at the end of the loop; integer and float conversions go
// through snprintf and skip that step. Nothing here returns an error: problems are written into
// the output and scanning goes on.
std::string Sprintf(std::string_view f, std::span<const Value> args) {
    std::string out;
    size_t arg = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        ++i;
        std::string flags;
        while (i < f.size() && std::string_view("-+# 0").find(f[i]) != std::string_view::npos)
            flags += f[i++];
        // -1 means "not given", which differs from an explicit 0: a precision of 0 cuts text to
        // nothing, while -1 leaves it whole.
        int width = -1, prec = -1;
        // A star takes the width from the argument list, so it uses up an argument ahead of the
        // one being formatted.
        if (i < f.size() && f[i] == '*') {
            if (arg < args.size() && args[arg].kind() == Kind::kInt)
                width = static_cast<int>(args[arg].AsInt() % 1000);
            ++arg;
            ++i;
        } else {
            // std::max turns the -1 into 0 for the first digit, so "12" goes from -1 to 1 to 12.
            // The remainder keeps a long run of digits from overflowing int before the limit below
            // applies.
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                width = std::max(width, 0) * 10 % 100000 + (f[i++] - '0');
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            prec = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                prec = prec * 10 % 100000 + (f[i++] - '0');
        }
        if (width > 1000) width = 1000;
        if (prec > 100) prec = 100;
        // The format ended before a verb, as in "100%", which prints "100%!(NOVERB)".
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = f[i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        // Later directives are still processed, so "%d %d" with the single argument 1 gives "1
        // %!d(MISSING)".
        if (arg >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        // The argument is consumed before the verb is checked, so one reported with a bad verb is
        // not listed again as extra.
        const Value& v = args[arg++];
        std::string body;
        bool bad = false;
        char cformat[32];
        // Rebuilds the directive as a C format in cformat, with flags and width included, so
        // snprintf does the padding for the callers of this lambda.
        auto cfmt = [&](char conv, bool with_prec) {
            std::string s = "%" + flags;
            if (width >= 0) s += std::to_string(width);
            if (with_prec && prec >= 0) {
                s += '.';
                s += std::to_string(prec);
            }
            s += conv;
            std::snprintf(cformat, sizeof cformat, "%s", s.c_str());
        };
        char buf[512];
        switch (verb) {
            case 'v':
            case 's':
                // %v takes every kind, while %s refuses those not listed here, such as integers
                // and booleans, and reports them as a bad verb.
                if (verb == 's' && v.kind() != Kind::kText && v.kind() != Kind::kList &&
                    v.kind() != Kind::kMap && v.kind() != Kind::kRecord &&
                    v.kind() != Kind::kTime) {
                    bad = true;
                    break;
                }
                v.AppendText(body);
                // For text, precision is a maximum length in bytes: a five-byte body with
                // precision 3 keeps its first three.
                if (prec >= 0 && body.size() > static_cast<size_t>(prec))
                    body.resize(static_cast<size_t>(prec));
                break;
            case 'q':
                if (v.kind() == Kind::kText) {
                    body = platform::Quote(v.AsText());
                } else {
                    bad = true;
                }
                break;
            case 't':
                if (v.kind() == Kind::kBool) {
                    body = v.AsBool() ? "true" : "false";
                } else {
                    bad = true;
                }
                break;
            case 'd':
            case 'x':
            case 'X':
            case 'o':
            case 'b':
            case 'c':
                if (v.kind() == Kind::kInt) {
                    if (verb == 'b') {
                        // Negation is done in unsigned arithmetic because the smallest int64_t has
                        // no positive counterpart. For -5, u is 5 and the sign is put back at the
                        // end, giving "-101".
                        uint64_t u = v.AsInt() < 0 ? 0 - static_cast<uint64_t>(v.AsInt())
                                                   : static_cast<uint64_t>(v.AsInt());
                        std::string bits;
                        // Digits come out lowest first and are inserted at the front: 6 yields 0,
                        // 1, 1 and becomes "110". Testing after the body makes zero print as "0".
                        do {
                            bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
                            u >>= 1;
                        } while (u != 0);
                        body = (v.AsInt() < 0 ? "-" : "") + bits;
                    } else if (verb == 'c') {
                        std::snprintf(buf, sizeof buf, "%c", static_cast<char>(v.AsInt() & 0x7F));
                        body = buf;
                    } else {
                        cfmt(verb == 'd' ? 'd' : verb, false);
                        std::string s(cformat);
                        // The argument is passed as long long, so the length modifier must go just
                        // before the conversion letter: "%5d" becomes "%5lld".
                        s.insert(s.size() - 1, "ll");
                        std::snprintf(buf, sizeof buf, s.c_str(),
                                      static_cast<long long>(v.AsInt()));
                        out += buf;
                        // The width was already applied by snprintf, so this jumps to the next
                        // directive and bypasses the padding below.
                        continue;
                    }
                } else if ((verb == 'x' || verb == 'X') && v.kind() == Kind::kText) {
                    static const char* kL = "0123456789abcdef";
                    static const char* kU = "0123456789ABCDEF";
                    const char* h = verb == 'x' ? kL : kU;
                    // Two hex digits per byte, so "Hi" becomes "4869". The bytes are read as
                    // unsigned because a negative char would index in front of the digit table.
                    for (unsigned char c : v.AsText()) {
                        body += h[c >> 4];
                        body += h[c & 15];
                    }
                } else {
                    bad = true;
                }
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                if (isNumber(v)) {
                    double d =
                        v.kind() == Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
                    if (v.kind() == Kind::kInt) {
                        bad = true;  // Go refuses integers for float verbs
                        break;
                    }
                    cfmt(verb, true);
                    std::snprintf(buf, sizeof buf, cformat, d);
                    out += buf;
                    continue;
                }
                bad = true;
                break;
            default:
                bad = true;
                break;
        }
        if (bad) {
            out += "%!";
            out += verb;
            out += '(';
            appendTypeValue(v, out);
            out += ')';
            continue;
        }
        // Pads to the width in bytes with spaces: a three-byte body with width 5 gets two in
        // front, or two behind when the flags contain '-'.
        if (width > 0 && body.size() < static_cast<size_t>(width)) {
            std::string padding(static_cast<size_t>(width) - body.size(), ' ');
            if (flags.find('-') != std::string::npos) {
                body += padding;
            } else {
                body = padding + body;
            }
        }
        out += body;
    }
    // Arguments that no directive used are listed at the end of the text, separated by commas, so
    // a surplus argument is visible in the output.
    if (arg < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = arg; k < args.size(); ++k) {
            if (k != arg) out += ", ";
            appendTypeValue(args[k], out);
        }
        out += ')';
    }
    return out;
}

}  // namespace platform::htmltemplate::detail
