/*
 * Turns one value into text that fits the place in the markup where it lands, by running it
 * through an ordered chain of escapers. ApplyEscapers makes the text, escapeOne picks the routine
 * for one step, and the character-level routines append to the string they are given without
 * clearing it. A value's Trust reaches the first step alone; later steps see ordinary text. The
 * HTML, URL and JS routines copy in runs: `last` is the first byte not yet written, and the run
 * before a replacement must go out ahead of it.
 */
#include "platform/htmltemplate/escapers.hpp"

#include <array>
#include <cstdint>

namespace platform::htmltemplate::detail {

namespace {

// Upper-case digits serve EscapeURLQuery; the escapers of a chain use the lower-case ones. A slash
// is thus %2F from the first and %2f from Esc::kURLEscape.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The two code points are E2 80 A8 and E2 80 A9 in UTF-8, so masking the low bit of the third byte
// matches both. The length test comes first: a sequence cut off by the end of the text does not
// match and is not read past.
bool isLineSep(std::string_view s, size_t i) {  // U+2028 or U+2029 at i
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
           static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// Which bytes HTML escaping may replace: kAlways in every HTML context,
// kNoSpace also where an unquoted attribute value would end.
constexpr uint8_t kAlways = 1, kNoSpace = 2;
// The explicit length 7 keeps the NUL in the first set; without it the view would stop in front of
// that byte. The table and the switch in escapeHTML must agree, since a byte with no bit here does
// not reach its case there.
constexpr auto kHTMLSpecial = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned char c : std::string_view("&<>\"'+\0", 7)) t[c] = kAlways;
    for (unsigned char c : std::string_view("\t\n\v\f\r =`")) t[c] = kNoSpace;
    return t;
}();

// HTML escaping; `no_space` also escapes what ends an unquoted attribute,
// `keep_amp` leaves references in trusted markup alone.
void escapeHTML(std::string_view s, std::string& out, bool no_space, bool keep_amp) {
    const uint8_t special = no_space ? kAlways | kNoSpace : kAlways;
    size_t last = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Ordinary bytes leave after one table lookup and stay part of the pending run.
        if ((kHTMLSpecial[static_cast<unsigned char>(s[i])] & special) == 0) continue;
        const char* rep = nullptr;
        switch (s[i]) {
            case '&':
                // With keep_amp, "&lt;" stays "&lt;"; without it the ampersand is escaped again
                // and gives "&amp;lt;".
                rep = keep_amp ? nullptr : "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&#34;";
                break;
            case '\'':
                rep = "&#39;";
                break;
            case '+':
                rep = "&#43;";
                break;
            case '\0':
                // NUL becomes U+FFFD, as a reference in an unquoted value and as its three UTF-8
                // bytes elsewhere.
                rep = no_space ? "&#xfffd;" : "\xEF\xBF\xBD";
                break;
            case '\t':
                rep = no_space ? "&#9;" : nullptr;
                break;
            case '\n':
                rep = no_space ? "&#10;" : nullptr;
                break;
            case '\v':
                rep = no_space ? "&#11;" : nullptr;
                break;
            case '\f':
                rep = no_space ? "&#12;" : nullptr;
                break;
            case '\r':
                rep = no_space ? "&#13;" : nullptr;
                break;
            case ' ':
                rep = no_space ? "&#32;" : nullptr;
                break;
            case '=':
                rep = no_space ? "&#61;" : nullptr;
                break;
            case '`':
                rep = no_space ? "&#96;" : nullptr;
                break;
            default:
                break;
        }
        // A null replacement leaves `last` where it is, so the byte goes out unchanged with the
        // next run.
        if (rep == nullptr) continue;
        out.append(s.substr(last, i - last));
        out += rep;
        last = i + 1;
    }
    // Writes what follows the last replacement. Text with nothing to replace is copied here in one
    // append.
    out.append(s.substr(last));
}

// Trusted markup placed in an attribute keeps only its text.
std::string stripTags(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Setting bit 0x20 folds letters to lower case and leaves '/' and '!' as they are, because
        // both already have it. A '<' before anything else is kept as text: "a < 3" passes whole,
        // while "a<b>c</b>" gives "ac".
        char next = i + 1 < s.size() ? static_cast<char>(s[i + 1] | 0x20) : '\0';
        if (s[i] == '<' && (next == '/' || next == '!' || (next >= 'a' && next <= 'z'))) {
            size_t j = s.find('>', i);
            // A tag that is not closed drops the rest of the text: "x<b" gives "x".
            if (j == std::string_view::npos) break;
            i = j;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool isUnreserved(unsigned char c) {
    // Bytes above 0x7F are not in the set, so a multi-byte UTF-8 character is percent-encoded byte
    // by byte.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The reserved characters and '%' that a URL may already hold.
bool keptInURL(unsigned char c) {
    // Keeping '%' lets an existing "%20" through instead of making "%2520" of it. Quotes,
    // parentheses and spaces are absent, so they are encoded even when normalizing.
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
        case '[':
        case ']':
        case '%':
            return true;
        default:
            return false;
    }
}

// Percent-encoding; `normalize` keeps what keptInURL names.
void escapeURL(std::string_view s, std::string& out, bool normalize, const char* hex = kHexLower) {
    size_t last = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (isUnreserved(c) || (normalize && keptInURL(c))) continue;
        out.append(s.substr(last, i - last));
        // The high four bits come first: '/' is 0x2F, which gives digits 2 and 15, so "%2f" with
        // the lower-case table.
        const char rep[3] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(rep, 3);
        last = i + 1;
    }
    out.append(s.substr(last));
}

bool safeScheme(std::string_view s) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return true;  // the colon is in the path
    std::string lower;
    for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower == "http" || lower == "https" || lower == "mailto";
}

void escapeJS(std::string_view s, std::string& out, bool regexp) {
    size_t last = 0;  // what is before it has been written
    // Writes the untouched run before i, then the replacement, and marks n input bytes as
    // consumed. Every replacement must go through here, or `last` falls out of step with the
    // output.
    auto replace = [&](size_t i, size_t n, std::string_view rep) {
        out.append(s.substr(last, i - last));
        out.append(rep);
        last = i + n;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Built for each byte because several branches below use it. The view points into this
        // iteration's array, which is enough because replace copies it at once.
        const char hex[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 15]};
        const std::string_view as_hex(hex, 6);
        switch (c) {
            case '\\':
                replace(i, 1, "\\\\");
                continue;
            case '\t':
                replace(i, 1, "\\t");
                continue;
            case '\n':
                replace(i, 1, "\\n");
                continue;
            case '\r':
                replace(i, 1, "\\r");
                continue;
            case '\f':
                replace(i, 1, "\\f");
                continue;
            case '/':
                // The backslash does not change what JavaScript reads, but the slash can no longer
                // end a regexp literal or help form a comment marker.
                replace(i, 1, "\\/");
                continue;
            case '"':
            case '\'':
            case '`':
            case '&':
            case '<':
            case '>':
            case '+':
                replace(i, 1, as_hex);
                continue;
            default:
                break;
        }
        if (regexp) {
            switch (c) {
                case '$':
                case '(':
                case ')':
                case '*':
                case '-':
                case '.':
                case '?':
                case '[':
                case ']':
                case '^':
                case '{':
                case '|':
                case '}': {
                    const char rep[2] = {'\\', static_cast<char>(c)};
                    replace(i, 1, {rep, 2});
                    continue;
                }
                default:
                    break;
            }
        } else if (c == '$' || c == '{' || c == '}') {
            // harmless in plain strings, and keeps template literals closed
            replace(i, 1, as_hex);
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            replace(i, 1, as_hex);
        } else if (isLineSep(s, i)) {
            // JavaScript counts these two as line ends. All three bytes of the sequence are
            // replaced, and the index skips the other two so that they are not looked at again.
            replace(i, 3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 2;
        }
    }
    out.append(s.substr(last));
}

// A filter, not an escaper: the text goes out whole and unchanged, or kUnsafe goes out in its
// place. Nothing may be appended before the checks are over, or part of a refused value would stay
// in front of the marker.
void filterCSS(std::string_view s, std::string& out) {
    for (size_t i = 0; i < s.size(); ++i) {
        switch (s[i]) {
            case '\0':
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>':
                out += kUnsafe;
                return;
            case '-':
                // A single hyphen passes, as in "-1px" or "sans-serif"; a second one right after
                // it refuses the value.
                if (i != 0 && s[i - 1] == '-') {  // comment openers and custom properties
                    out += kUnsafe;
                    return;
                }
                break;
            default:
                break;
        }
    }
    std::string lower;
    lower.reserve(s.size());
    // The lower-case copy serves the search alone; an accepted value keeps its own letter case.
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find("expression") != std::string::npos ||
        lower.find("mozbinding") != std::string::npos) {
        out += kUnsafe;
        return;
    }
    out.append(s);
}

bool isHexOrSpace(char c) {
    // CSS drops one white-space character after a hex escape, so a real space there needs a
    // separator just as a hex digit does.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == ' ' ||
           c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

void escapeCSS(std::string_view s, std::string& out) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool esc = c < 0x20 || c == '"' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                   c == '+' || c == '/' || c == ':' || c == ';' || c == '<' || c == '>' ||
                   c == '{' || c == '}' || c == 0x7F;
        // Handled ahead of the `esc` test, which does not include the backslash: it is doubled
        // instead of written in hex.
        if (c == '\\') {
            out += "\\\\";
            continue;
        }
        if (!esc) {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        // Values below 16 take one digit: a newline becomes "\a" and '<' becomes "\3c". In "a<b" a
        // space follows, giving "a\3c b", because "\3cb" would read as a single escape.
        if (c >= 16) out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
        // a hex escape ends at the first non-hex character
        if (i + 1 < s.size() && isHexOrSpace(s[i + 1])) out += ' ';
    }
}

// Runs one step. A Trust lifts a check where it matches the context; a mark of another kind counts
// as ordinary text.
void escapeOne(Esc e, std::string_view s, Trust trust, std::string& out) {
    switch (e) {
        case Esc::kHTML:
            if (trust == Trust::kHTML) {
                out.append(s);
            } else {
                escapeHTML(s, out, false, false);
            }
            return;
        case Esc::kAttr:
        case Esc::kHTMLNoSpace:
            if (trust == Trust::kHTML) {
                // Even marked markup is escaped here, since tags have no meaning inside an
                // attribute value and a quote could end it.
                escapeHTML(stripTags(s), out, e == Esc::kHTMLNoSpace, false);
            } else {
                escapeHTML(s, out, e == Esc::kHTMLNoSpace, false);
            }
            return;
        case Esc::kRCDATA:
            // Elements of this kind hold text and references but no tags, so '<' is escaped for
            // marked markup too, and just its references are kept.
            escapeHTML(s, out, false, trust == Trust::kHTML);
            return;
        case Esc::kAttrName: {
            if (trust == Trust::kHTMLAttr) {
                out.append(s);
                return;
            }
            std::string lower;
            for (char c : s) {
                char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                // One character outside ASCII letters and digits refuses the whole name, so
                // "data-x" gives the marker.
                if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))) {
                    out += kUnsafe;
                    return;
                }
                lower += l;
            }
            // names whose values the escaper would have to read differently
            if (lower.empty() || lower.starts_with("on") || lower == "style" || lower == "href" ||
                lower == "src" || lower.find("src") != std::string::npos ||
                lower.find("url") != std::string::npos || lower.find("uri") != std::string::npos ||
                lower == "action" || lower == "formaction" || lower == "srcset" ||
                lower == "data" || lower == "cite" || lower == "poster" || lower == "background" ||
                lower == "xmlns" || lower == "codebase" || lower == "longdesc" ||
                lower == "usemap" || lower == "manifest" || lower == "icon" || lower == "ping" ||
                lower == "archive" || lower == "classid" || lower == "profile") {
                out += kUnsafe;
                return;
            }
            out += lower;
            return;
        }
        case Esc::kURLFilter:
            // Decides without encoding: accepted text passes unchanged, and encoding is left to
            // other steps. A refused value becomes "#ZgotmplZ", which as a link is a mere fragment
            // of the current page.
            if (trust == Trust::kURL || safeScheme(s)) {
                out.append(s);
            } else {
                out += '#';
                out += kUnsafe;
            }
            return;
        case Esc::kURLNormalize:
            escapeURL(s, out, true);
            return;
        case Esc::kURLEscape:
            escapeURL(s, out, false);
            return;
        // Reached when kJSVal stands later than first in a chain. The value is gone by then, so
        // its text is escaped like string content.
        case Esc::kJSVal:  // handled by ApplyEscapers with the value itself
        case Esc::kJSStr:
            escapeJS(s, out, false);
            return;
        case Esc::kJSRegexp:
            if (s.empty()) {
                out += "(?:)";  // an empty regexp would read as a comment
                return;
            }
            escapeJS(s, out, true);
            return;
        case Esc::kCSSVal:
            if (trust == Trust::kCSS) {
                out.append(s);
            } else {
                filterCSS(s, out);
            }
            return;
        case Esc::kCSSStr:
            escapeCSS(s, out);
            return;
        case Esc::kComment:
            return;
    }
}

}  // namespace

void ApplyEscapers(const Value& v, const std::vector<Esc>& escapers, std::string& out,
                   EscapeScratch& scratch) {
    // Tested before the value is formatted, so a value inside a comment costs nothing.
    if (!escapers.empty() && escapers[0] == Esc::kComment) return;
    // Views either the value's own text or scratch.text, so neither may change until the first
    // escaper has read it.
    std::string_view s;
    std::string& text = scratch.text;
    text.clear();
    Trust trust = v.trust();
    size_t first = 0;
    if (!escapers.empty() && escapers[0] == Esc::kJSVal) {
        if (v.kind() == Value::Kind::kText && trust == Trust::kJS) {
            s = v.AsText();
        } else {
            // The spaces keep the value apart from neighbouring script: after "x-", the number -1
            // gives "x- -1 " and not "x--1".
            text += ' ';
            v.AppendJSON(text);
            text += ' ';
            s = text;
        }
        // The JS mark covers the script text alone; an HTML step that follows must still escape
        // it.
        trust = Trust::kNone;
        first = 1;
    } else if (v.kind() == Value::Kind::kText) {
        // A null value takes neither branch and stays empty, yet still runs through the chain:
        // kJSRegexp makes "(?:)" of it.
        s = v.AsText();
    } else if (!v.IsNull()) {
        v.AppendText(text);
        s = text;
    }
    if (first == escapers.size()) {
        out.append(s);
        return;
    }
    // A single step writes straight to `out` and saves the intermediate copy.
    if (first + 1 == escapers.size()) {
        escapeOne(escapers[first], s, trust, out);
        return;
    }
    std::string& a = scratch.a;
    std::string& b = scratch.b;
    a.clear();
    escapeOne(escapers[first], s, trust, a);
    // After each swap `a` holds the newest text and `b` is free. With three steps the first fills
    // `a`, the second goes through `b`, and the last writes to `out`; with two the loop does not
    // run.
    for (size_t i = first + 1; i + 1 < escapers.size(); ++i) {
        b.clear();
        escapeOne(escapers[i], a, Trust::kNone, b);
        a.swap(b);
    }
    escapeOne(escapers.back(), a, Trust::kNone, out);
}

void EscapeHTML(std::string_view s, std::string& out) { escapeHTML(s, out, false, false); }
void EscapeJSString(std::string_view s, std::string& out) { escapeJS(s, out, false); }
// A space becomes %20 here, not '+'.
void EscapeURLQuery(std::string_view s, std::string& out) { escapeURL(s, out, false, kHex); }

}  // namespace platform::htmltemplate::detail
