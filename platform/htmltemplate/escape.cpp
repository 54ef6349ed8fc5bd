/*
 * Decides how the output of template actions is escaped by following the literal text around them
 * as HTML, JavaScript, CSS and URLs. Escaper walks a copy of a template's nodes and hands a
 * Context from one to the next: escapeText advances it over literal text through step,
 * escapeAction turns it into a list of escapers, and join merges the contexts in which branches
 * end. A called template is copied once per starting context, under a key made from its name and
 * that context. A failed run removes the copies it added. With html false, text and actions stay
 * unchanged and calls are merely resolved.
 */
#include "platform/htmltemplate/escape.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/htmltemplate/template.hpp"

namespace platform::htmltemplate::detail {

namespace {

// describe indexes its label table by these values and pack keeps them in 8 bits, so a new state
// needs a label at the same position. kText must stay first, because a packed value of zero has to
// mean plain element text.
enum class State : uint8_t {
    kText,
    kTag,
    kAttrName,
    kAfterName,
    kBeforeValue,
    kHTMLCmt,
    kRCDATA,
    kAttr,
    kURL,
    kJS,
    kJSDqStr,
    kJSSqStr,
    kJSTmplLit,
    kJSRegexp,
    kJSBlockCmt,
    kJSLineCmt,
    kCSS,
    kCSSDqStr,
    kCSSSqStr,
    kCSSDqURL,
    kCSSSqURL,
    kCSSURL,
    kCSSBlockCmt,
    kCSSLineCmt,
    kError,
};
enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpaceOrTagEnd };
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class AttrType : uint8_t { kNone, kScript, kStyle, kURL };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

// What is known about one position in the output. The default value is element text, where Run
// starts. Equality leaves out err and err_line, so it compares where two positions are, not why
// one of them failed.
struct Context {
    State state = State::kText;
    Delim delim = Delim::kNone;
    URLPart url = URLPart::kNone;
    JSCtx js = JSCtx::kRegexp;
    AttrType attr = AttrType::kNone;
    Element el = Element::kNone;
    std::string err;  // why, in the error state
    int err_line = 0;

    bool operator==(const Context& o) const {
        return state == o.state && delim == o.delim && url == o.url && js == o.js &&
               attr == o.attr && el == o.el;
    }
};

// The state takes the low 8 bits and the other fields 4 bits each from bit 8 on. A double-quoted
// plain attribute is kAttr (7) with kDouble (1), which packs to 0x107. The error text is not kept,
// which is enough because Run packs contexts after a successful run.
uint32_t pack(const Context& c) {
    return static_cast<uint32_t>(c.state) | static_cast<uint32_t>(c.delim) << 8 |
           static_cast<uint32_t>(c.url) << 12 | static_cast<uint32_t>(c.js) << 16 |
           static_cast<uint32_t>(c.attr) << 20 | static_cast<uint32_t>(c.el) << 24;
}

// Mirrors pack; the shifts and masks of the two must change together, since end contexts packed by
// one run are read back by a later one.
Context unpack(uint32_t v) {
    Context c;
    c.state = static_cast<State>(v & 0xFF);
    c.delim = static_cast<Delim>(v >> 8 & 0xF);
    c.url = static_cast<URLPart>(v >> 12 & 0xF);
    c.js = static_cast<JSCtx>(v >> 16 & 0xF);
    c.attr = static_cast<AttrType>(v >> 20 & 0xF);
    c.el = static_cast<Element>(v >> 24 & 0xF);
    return c;
}

Context errorContext(std::string msg, int line) {
    Context c;
    c.state = State::kError;
    c.err = std::move(msg);
    c.err_line = line;
    return c;
}

// Besides serving messages, this text becomes the key suffix of a template copy, so contexts that
// differ must give different strings. Fields at their first value add nothing: the start of a
// double-quoted href reads "{stateURL delimDoubleQuote attrURL}".
std::string describe(const Context& c) {
    static const char* kStates[] = {
        "Text",      "Tag",     "AttrName",    "AfterName",  "BeforeValue",
        "HTMLCmt",   "RCDATA",  "Attr",        "URL",        "JS",
        "JSDqStr",   "JSSqStr", "JSTmplLit",   "JSRegexp",   "JSBlockCmt",
        "JSLineCmt", "CSS",     "CSSDqStr",    "CSSSqStr",   "CSSDqURL",
        "CSSSqURL",  "CSSURL",  "CSSBlockCmt", "CSSLineCmt", "Error"};
    static const char* kDelims[] = {"", " delimDoubleQuote", " delimSingleQuote",
                                    " delimSpaceOrTagEnd"};
    static const char* kURL[] = {"", " urlPartPreQuery", " urlPartQueryOrFrag", " urlPartUnknown"};
    static const char* kJS[] = {"", " jsCtxDivOp", " jsCtxUnknown"};
    static const char* kAttr[] = {"", " attrScript", " attrStyle", " attrURL"};
    static const char* kEl[] = {"", " elementScript", " elementStyle", " elementTextarea",
                                " elementTitle"};
    std::string s = "{state";
    s += kStates[static_cast<int>(c.state)];
    s += kDelims[static_cast<int>(c.delim)];
    s += kURL[static_cast<int>(c.url)];
    s += kJS[static_cast<int>(c.js)];
    s += kAttr[static_cast<int>(c.attr)];
    s += kEl[static_cast<int>(c.el)];
    s += '}';
    return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool isIdent(char c) {
    return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

bool startsWithFold(std::string_view s, size_t i, std::string_view p) {
    // Needs i <= s.size(), or the unsigned difference wraps around. p must already be in lower
    // case, since only the bytes of s are folded.
    if (s.size() - i < p.size()) return false;
    for (size_t k = 0; k < p.size(); ++k) {
        if (lower(s[i + k]) != p[k]) return false;
    }
    return true;
}

// How the value of an attribute is read by browsers.
AttrType attrType(std::string_view raw) {
    // Prefixes are stripped before the name is judged, so "data-href" and "xlink:href" both count
    // as "href" and give kURL, and "data-onclick" gives kScript. A namespace declaration such as
    // "xmlns:svg" is a URL whatever follows the colon.
    std::string name;
    name.reserve(raw.size());
    for (char c : raw) name += lower(c);
    std::string_view n = name;
    if (n.starts_with("data-")) {
        n.remove_prefix(5);
    } else if (auto colon = n.find(':'); colon != std::string_view::npos) {
        if (n.substr(0, colon) == "xmlns") return AttrType::kURL;
        n.remove_prefix(colon + 1);
    }
    // Any name beginning with "on" is read as an event handler, whether or not it is a known
    // event.
    if (n.starts_with("on")) return AttrType::kScript;
    if (n == "style") return AttrType::kStyle;
    static constexpr std::string_view kURLs[] = {
        "action",     "archive", "background", "cite",     "classid",  "codebase",   "data",
        "formaction", "href",    "icon",       "longdesc", "manifest", "poster",     "profile",
        "src",        "srcset",  "usemap",     "xmlns",    "ping",     "content_url"};
    for (auto u : kURLs) {
        if (n == u) return AttrType::kURL;
    }
    // Names outside the list are still taken for URLs when they contain one of these parts:
    // "thumburl" gives kURL.
    if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
        n.find("url") != std::string_view::npos) {
        return AttrType::kURL;
    }
    return AttrType::kNone;
}

Element elementOf(std::string_view name) {
    std::string n;
    for (char c : name) n += lower(c);
    if (n == "script") return Element::kScript;
    if (n == "style") return Element::kStyle;
    if (n == "textarea") return Element::kTextarea;
    if (n == "title") return Element::kTitle;
    return Element::kNone;
}

std::string_view elementName(Element e) {
    switch (e) {
        case Element::kScript:
            return "script";
        case Element::kStyle:
            return "style";
        case Element::kTextarea:
            return "textarea";
        case Element::kTitle:
            return "title";
        default:
            return "";
    }
}

// The escaper of each state that decides it alone; nullptr for the others.
const Esc* stateEscaper(State s) {
    // The table is static, so the returned pointer stays valid. kAttr is missing because its
    // escaper depends on the delimiter, and the URL states because theirs depend on the URL part
    // reached; escapeAction handles both.
    static constexpr std::pair<State, Esc> kOwn[] = {
        {State::kText, Esc::kHTML},         {State::kRCDATA, Esc::kRCDATA},
        {State::kAttrName, Esc::kAttrName}, {State::kJS, Esc::kJSVal},
        {State::kJSDqStr, Esc::kJSStr},     {State::kJSSqStr, Esc::kJSStr},
        {State::kJSTmplLit, Esc::kJSStr},   {State::kJSRegexp, Esc::kJSRegexp},
        {State::kCSS, Esc::kCSSVal},        {State::kCSSDqStr, Esc::kCSSStr},
        {State::kCSSSqStr, Esc::kCSSStr},
    };
    for (const auto& [state, esc] : kOwn) {
        if (state == s) return &esc;
    }
    return nullptr;
}

bool isComment(State s) {
    return s == State::kHTMLCmt || s == State::kJSBlockCmt || s == State::kJSLineCmt ||
           s == State::kCSSBlockCmt || s == State::kCSSLineCmt;
}

bool isJSKeywordBeforeRegexp(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "break", "case",       "continue", "delete", "do",  "else",   "finally",
        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
    return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Whether a '/' after `s` starts a regular expression or divides.
JSCtx nextJSCtx(std::string_view s, JSCtx prev) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    // Blank text changes nothing, so the meaning of a '/' carries over from the text or action
    // before it.
    if (s.empty()) return prev;
    char c = s.back();
    switch (c) {
        case '+':
        case '-': {
            // "x++ /" divides; "a + /re/" and "++/re/" do not
            size_t n = 0;
            while (n < s.size() && s[s.size() - 1 - n] == c) ++n;
            return n % 2 == 0 ? JSCtx::kDivOp : JSCtx::kRegexp;
        }
        case '.':
            // A dot after a digit ends a number, as in "1. / 2", so the slash divides.
            return s.size() >= 2 && s[s.size() - 2] >= '0' && s[s.size() - 2] <= '9'
                       ? JSCtx::kDivOp
                       : JSCtx::kRegexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            return JSCtx::kRegexp;
        default:
            break;
    }
    // The whole last word decides: after "return" a slash opens a regular expression, after
    // "total" it divides.
    if (isIdent(c)) {
        size_t k = s.size();
        while (k > 0 && isIdent(s[k - 1])) --k;
        return isJSKeywordBeforeRegexp(s.substr(k)) ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    // What is left, such as ')' and ']', closes an operand, so a slash after it divides.
    return JSCtx::kDivOp;
}

// URL part after `s` has been written.
void advanceURL(Context& c, std::string_view s) {
    // Once a query or fragment has begun the rest of the URL belongs to it. From kNone, "/search"
    // leads to kPreQuery and a later "?q=" to kQueryOrFrag. A '?' or '#' also settles kUnknown,
    // while other text leaves it unknown.
    if (c.url == URLPart::kQueryOrFrag) return;
    if (s.find_first_of("?#") != std::string_view::npos) {
        c.url = URLPart::kQueryOrFrag;
    } else if (!s.empty() && c.url == URLPart::kNone) {
        c.url = URLPart::kPreQuery;
    }
}

// The state inside an attribute's value, by the attribute's type.
void enterValue(Context& c) {
    switch (c.attr) {
        case AttrType::kScript:
            c.state = State::kJS;
            // Each script value is a program of its own, so a leading '/' opens a regular
            // expression.
            c.js = JSCtx::kRegexp;
            break;
        case AttrType::kStyle:
            c.state = State::kCSS;
            break;
        case AttrType::kURL:
            c.state = State::kURL;
            c.url = URLPart::kNone;
            break;
        default:
            c.state = State::kAttr;
    }
}

// The state after a start tag's '>', by its element; nothing else carries over.
void enterElement(Context& c) {
    const Element el = c.el;
    c = Context{};
    // The element must survive the reset, because inRawText and findEndTag need it to find the
    // matching end tag.
    c.el = el;
    switch (el) {
        case Element::kScript:
            c.state = State::kJS;
            break;
        case Element::kStyle:
            c.state = State::kCSS;
            break;
        case Element::kTextarea:
        case Element::kTitle:
            c.state = State::kRCDATA;
            break;
        default:
            c.state = State::kText;
    }
}

void emit(std::string* out, std::string_view s) {
    // A null out means that only the context is wanted; escapeText uses this for attribute values,
    // which it copies itself.
    if (out) out->append(s);
}

// Emits the run of s from i on whose bytes satisfy `in_run`; returns its end.
template <class Pred>
size_t emitRun(std::string* out, std::string_view s, size_t i, const Pred& in_run) {
    size_t k = i;
    while (k < s.size() && in_run(s[k])) ++k;
    emit(out, s.substr(i, k - i));
    return k;
}

// Bytes of an attribute name.
bool inAttrName(char ch) { return !isSpace(ch) && ch != '=' && ch != '>' && ch != '/'; }

// Emits s[i:] through its closing character at k; false when there is none
// (k past the end) and all of s[i:] went out.
bool emitThrough(std::string* out, std::string_view s, size_t i, size_t k) {
    // k can be one past the end when the last byte of s is a backslash, because the scanning loops
    // skip the byte after it.
    if (k >= s.size()) {
        emit(out, s.substr(i));
        return false;
    }
    emit(out, s.substr(i, k + 1 - i));
    return true;
}

// One transition in the current state over s[i:]; returns the new position.
// Text that leaves the output (comments) is not emitted.
size_t step(Context& c, std::string_view s, size_t i, std::string* out) {
    // Callers repeat this until the text is used up or the state is kError. A call may change the
    // state without consuming anything, as kAfterName does, and the next call then reads the same
    // byte in the new state.
    const size_t n = s.size();
    switch (c.state) {
        case State::kText: {
            size_t j = s.find('<', i);
            if (j == std::string_view::npos) {
                emit(out, s.substr(i));
                return n;
            }
            emit(out, s.substr(i, j - i));
            // Neither the opening mark nor the comment's body reaches the output, so HTML comments
            // vanish from the escaped copy.
            if (s.compare(j, 4, "<!--") == 0) {
                c.state = State::kHTMLCmt;
                return j + 4;
            }
            size_t k = j + 1;
            bool end_tag = k < n && s[k] == '/';
            if (end_tag) ++k;
            size_t name_start = k;
            while (k < n && (isIdent(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
            bool letter = name_start < n && ((s[name_start] >= 'a' && s[name_start] <= 'z') ||
                                             (s[name_start] >= 'A' && s[name_start] <= 'Z'));
            // A '<' that no letter follows is plain text, as in "a < b" or "<!DOCTYPE html>". Just
            // the '<' is emitted and scanning resumes right behind it.
            if (k == name_start || !letter) {
                emit(out, "<");
                return j + 1;
            }
            c.state = State::kTag;
            // An end tag gets no element, so the '>' of "</script>" returns to element text
            // instead of entering a script.
            c.el = end_tag ? Element::kNone : elementOf(s.substr(name_start, k - name_start));
            emit(out, s.substr(j, k - j));
            return k;
        }
        case State::kTag: {
            size_t k = emitRun(out, s, i, [](char ch) { return isSpace(ch) || ch == '/'; });
            if (k == n) return n;
            if (s[k] == '>') {
                emit(out, ">");
                enterElement(c);
                return k + 1;
            }
            size_t e = k;
            while (e < n && inAttrName(s[e])) ++e;
            // Spaces, '/' and '>' were dealt with above, so the name can be empty only at '='.
            // Taking that byte guarantees progress.
            if (e == k) ++e;  // a lone '=' starts a (malformed) name
            c.attr = attrType(s.substr(k, e - k));
            emit(out, s.substr(k, e - k));
            // A name that reaches the end of the text may go on in the following action or text,
            // as in "<a data-{{.X}}", so the state stays inside the name.
            c.state = e == n ? State::kAttrName : State::kAfterName;
            return e;
        }
        case State::kAttrName: {
            size_t e = emitRun(out, s, i, inAttrName);
            if (e < n) c.state = State::kAfterName;
            return e;
        }
        case State::kAfterName: {
            size_t k = emitRun(out, s, i, isSpace);
            if (k == n) return n;
            if (s[k] == '=') {
                emit(out, "=");
                c.state = State::kBeforeValue;
                return k + 1;
            }
            // No '=' means an attribute without a value, as in "<input disabled>". The byte at k
            // is left for kTag, which has to see the '>'.
            c.state = State::kTag;
            c.attr = AttrType::kNone;
            return k;
        }
        case State::kBeforeValue: {
            size_t k = emitRun(out, s, i, isSpace);
            // The value may begin with an action, as in "<a href={{.X}}>". The state is kept so
            // that nudge can open an unquoted value there.
            if (k == n) return n;
            if (s[k] == '"' || s[k] == '\'') {
                c.delim = s[k] == '"' ? Delim::kDouble : Delim::kSingle;
                emit(out, s.substr(k, 1));
                ++k;
            } else {
                c.delim = Delim::kSpaceOrTagEnd;
            }
            enterValue(c);
            return k;
        }
        case State::kHTMLCmt: {
            size_t j = s.find("-->", i);
            // The comment may continue in a later text node, so the state stays and the rest of
            // this text is dropped.
            if (j == std::string_view::npos) return n;
            c.state = State::kText;
            return j + 3;
        }
        case State::kRCDATA:
        case State::kAttr:
            // Nothing in this text can change the context. escapeText finds the closing quote or
            // end tag and cuts the text there before calling.
            emit(out, s.substr(i));
            return n;
        case State::kURL:
            advanceURL(c, s.substr(i));
            emit(out, s.substr(i));
            return n;
        case State::kJS: {
            // The run stops before quotes and slashes, so nextJSCtx judges code and not the
            // contents of a string or comment.
            size_t k = emitRun(out, s, i, [](char ch) {
                return ch != '"' && ch != '\'' && ch != '`' && ch != '/';
            });
            c.js = nextJSCtx(s.substr(i, k - i), c.js);
            if (k == n) return n;
            char q = s[k];
            if (q == '"' || q == '\'' || q == '`') {
                c.state = q == '"'    ? State::kJSDqStr
                          : q == '\'' ? State::kJSSqStr
                                      : State::kJSTmplLit;
                emit(out, s.substr(k, 1));
                return k + 1;
            }
            if (k + 1 < n && s[k + 1] == '*') {
                c.state = State::kJSBlockCmt;
                emit(out, " ");
                return k + 2;
            }
            if (k + 1 < n && s[k + 1] == '/') {
                c.state = State::kJSLineCmt;
                return k + 2;
            }
            // Branches that ended differently were joined before this slash, so its meaning can't
            // be told. The line is given as 0 here and filled in by escapeNode, which knows the
            // node.
            if (c.js == JSCtx::kUnknown) {
                c = errorContext("'/' could start a division or regexp: " +
                                     std::string(s.substr(k, std::min<size_t>(32, n - k))),
                                 0);
                return n;
            }
            emit(out, "/");
            if (c.js == JSCtx::kRegexp) {
                c.state = State::kJSRegexp;
            } else {
                // A division operator expects another operand, so a following slash would open a
                // regular expression.
                c.js = JSCtx::kRegexp;
            }
            return k + 1;
        }
        case State::kJSDqStr:
        case State::kJSSqStr:
        case State::kJSTmplLit:
        case State::kJSRegexp: {
            char q = c.state == State::kJSDqStr     ? '"'
                     : c.state == State::kJSSqStr   ? '\''
                     : c.state == State::kJSTmplLit ? '`'
                                                    : '/';
            // Within a character class a slash is an ordinary byte: in "/[/]/" the scan passes the
            // one between the brackets and stops at the last.
            bool in_class = false;
            size_t k = i;
            for (; k < n; ++k) {
                char ch = s[k];
                if (ch == '\\') {
                    ++k;
                    continue;
                }
                if (q == '/') {
                    if (ch == '[') in_class = true;
                    if (ch == ']') in_class = false;
                    if (in_class) continue;
                }
                if (ch == q) break;
            }
            if (!emitThrough(out, s, i, k)) return n;
            c.state = State::kJS;
            // A finished string or regular expression is an operand, so a slash after it divides.
            c.js = JSCtx::kDivOp;
            return k + 1;
        }
        case State::kJSBlockCmt:
        case State::kCSSBlockCmt:
        case State::kJSLineCmt:
        case State::kCSSLineCmt: {
            bool block = c.state == State::kJSBlockCmt || c.state == State::kCSSBlockCmt;
            size_t j = block ? s.find("*/", i) : s.find_first_of("\n\r", i);
            // An unclosed comment swallows the rest of this text, and the state carries on into
            // the next text node.
            if (j == std::string_view::npos) return n;
            c.state = c.state == State::kJSBlockCmt || c.state == State::kJSLineCmt ? State::kJS
                                                                                    : State::kCSS;
            // The line break isn't consumed because JavaScript may end a statement at it.
            return block ? j + 2 : j;  // a line comment's break stays
        }
        case State::kCSS: {
            size_t k = i;
            for (; k < n; ++k) {
                char ch = s[k];
                if (ch == '"' || ch == '\'') {
                    emit(out, s.substr(i, k + 1 - i));
                    c.state = ch == '"' ? State::kCSSDqStr : State::kCSSSqStr;
                    return k + 1;
                }
                // The comment leaves the output. A block comment is replaced by a space to keep
                // its neighbours apart; a line comment needs none because its line break is kept.
                if (ch == '/' && k + 1 < n && (s[k + 1] == '*' || s[k + 1] == '/')) {
                    emit(out, s.substr(i, k - i));
                    c.state = s[k + 1] == '*' ? State::kCSSBlockCmt : State::kCSSLineCmt;
                    if (s[k + 1] == '*') emit(out, " ");
                    return k + 2;
                }
                // Only a whole "url" counts: the byte before it must not belong to a name, so
                // "my-url(" is passed over. The bounds on k keep the look back inside s.
                if (ch == '(' && k >= 3 && startsWithFold(s, k - 3, "url") &&
                    (k == 3 || !(isIdent(s[k - 4]) || s[k - 4] == '-'))) {
                    size_t m = k + 1;
                    while (m < n && isSpace(s[m])) ++m;
                    c.url = URLPart::kNone;
                    // A quoted address ends at its quote and a bare one at ')'. Spaces after the
                    // parenthesis are skipped first so that they don't count as the start of the
                    // URL.
                    if (m < n && (s[m] == '"' || s[m] == '\'')) {
                        c.state = s[m] == '"' ? State::kCSSDqURL : State::kCSSSqURL;
                        ++m;
                    } else {
                        c.state = State::kCSSURL;
                    }
                    emit(out, s.substr(i, m - i));
                    return m;
                }
            }
            emit(out, s.substr(i));
            return n;
        }
        case State::kCSSDqStr:
        case State::kCSSSqStr:
        case State::kCSSDqURL:
        case State::kCSSSqURL:
        case State::kCSSURL: {
            size_t k = i;
            for (; k < n; ++k) {
                char ch = s[k];
                if (ch == '\\') {
                    ++k;
                    continue;
                }
                bool end = (c.state == State::kCSSDqStr || c.state == State::kCSSDqURL) ? ch == '"'
                           : (c.state == State::kCSSSqStr || c.state == State::kCSSSqURL)
                               ? ch == '\''
                               : ch == ')';
                if (end) break;
            }
            bool is_url = c.state == State::kCSSDqURL || c.state == State::kCSSSqURL ||
                          c.state == State::kCSSURL;
            // The URL part is advanced even when the address doesn't end in this text: after
            // "url(/a?x=" a following action is in the query. k is clamped because a trailing
            // backslash can push it past the end.
            if (is_url) advanceURL(c, s.substr(i, std::min(k, n) - i));
            if (!emitThrough(out, s, i, k)) return n;
            // After a quoted address the ')' is still to come and is read as ordinary CSS.
            c.state = State::kCSS;
            c.url = URLPart::kNone;
            return k + 1;
        }
        case State::kError:
            return n;
    }
    return n;
}

bool inRawText(const Context& c) {
    // The element is already set while its own start tag is being read, so attribute values and
    // the tag states have to be told apart from its contents.
    if (c.el == Element::kNone || c.delim != Delim::kNone) return false;
    switch (c.state) {
        case State::kText:
        case State::kTag:
        case State::kAttrName:
        case State::kAfterName:
        case State::kBeforeValue:
        case State::kHTMLCmt:
            return false;
        default:
            return true;
    }
}

// Where the raw text of an element ends ("</script" and a name end).
size_t findEndTag(std::string_view s, size_t i, Element el) {
    std::string_view name = elementName(el);
    for (size_t j = s.find("</", i); j != std::string_view::npos; j = s.find("</", j + 1)) {
        // "</scripts>" is no end tag for script: the name must be followed by a space, '/', '>' or
        // the end of the text. A match inside a JavaScript string counts too.
        if (!startsWithFold(s, j + 2, name)) continue;
        size_t after = j + 2 + name.size();
        if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>') return j;
    }
    return std::string_view::npos;
}

// Decodes the entities that matter for reading an attribute's context.
std::string decodeAttr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr std::pair<std::string_view, char> kRefs[] = {
        {"&quot;", '"'},  {"&#34;", '"'}, {"&#x22;", '"'}, {"&apos;", '\''}, {"&#39;", '\''},
        {"&#x27;", '\''}, {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},    {"&#47;", '/'}};
    // One pass over the input, so decoded output isn't decoded again: "&amp;quot;" becomes
    // "&quot;". Other references are copied as they stand.
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&') {
            for (auto [ref, ch] : kRefs) {
                if (startsWithFold(s, i, ref)) {
                    out += ch;
                    i += ref.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

// The context after `text`, and `text` with its comments removed.
Context escapeText(Context c, std::string_view s, std::string& out) {
    size_t i = 0;
    while (i < s.size() && c.state != State::kError) {
        // The delimiter is tested first because the end of an attribute value takes precedence
        // over whatever script, style or URL it holds. Raw element text comes next, and ordinary
        // markup goes to step directly.
        if (c.delim != Delim::kNone) {
            size_t j;
            if (c.delim == Delim::kDouble) {
                j = s.find('"', i);
            } else if (c.delim == Delim::kSingle) {
                j = s.find('\'', i);
            } else {
                j = i;
                while (j < s.size() && !isSpace(s[j]) && s[j] != '>') ++j;
                // Without a delimiter in this text the value goes on past the next action, so the
                // context inside it is returned below.
                if (j == s.size()) j = std::string_view::npos;
            }
            size_t end = j == std::string_view::npos ? s.size() : j;
            // Attribute text is read decoded but written as it stands.
            std::string value = decodeAttr(s.substr(i, end - i));
            for (size_t k = 0; k < value.size() && c.state != State::kError;) {
                // Positions in the decoded value don't match those in s, so nothing is emitted
                // here. For onclick="f(&quot; the decoded quote moves the state to kJSDqStr, while
                // the entity itself is copied below.
                k = step(c, value, k, nullptr);
            }
            out.append(s.substr(i, end - i));
            if (j == std::string_view::npos || c.state == State::kError) return c;
            // A closing quote belongs to the value and is copied here. The space or '>' that ends
            // an unquoted value is left for the kTag step, which needs the '>' to enter the
            // element.
            if (c.delim != Delim::kSpaceOrTagEnd) {
                out += s[j];
                ++j;
            }
            Element el = c.el;
            c = Context{};
            c.state = State::kTag;
            // The tag is still open, and its '>' must lead into the contents of the same element,
            // as in <script src="a.js">.
            c.el = el;
            i = j;
            continue;
        }
        if (inRawText(c)) {
            // The end tag is searched for before the script or style is read, so step never sees
            // past the element, even inside an open string or comment.
            size_t j = findEndTag(s, i, c.el);
            size_t end = j == std::string_view::npos ? s.size() : j;
            std::string_view part = s.substr(i, end - i);
            for (size_t k = 0; k < part.size() && c.state != State::kError;) {
                k = step(c, part, k, &out);
            }
            if (j == std::string_view::npos || c.state == State::kError) return c;
            // Back to element text with no element, at the "</", so that the next step reads it as
            // an end tag.
            c = Context{};
            i = j;
            continue;
        }
        i = step(c, s, i, &out);
    }
    return c;
}

// Contexts where an action sits at a boundary take their likely meaning.
Context nudge(Context c) {
    // Changes the context just where a value is about to be written: in a tag it begins an
    // attribute name of unknown type, and after '=' it begins an unquoted value of the attribute's
    // own type. Elsewhere the context comes back as it was.
    switch (c.state) {
        case State::kTag:
        case State::kAfterName:
            c.state = State::kAttrName;
            c.attr = AttrType::kNone;
            break;
        case State::kBeforeValue:
            c.delim = Delim::kSpaceOrTagEnd;
            enterValue(c);
            break;
        default:
            break;
    }
    return c;
}

Context join(const Context& a, const Context& b, std::string_view what, int line) {
    // An error in either branch wins, the first one's before the second's.
    if (a.state == State::kError) return a;
    if (b.state == State::kError) return b;
    if (a == b) return a;
    // Contexts that differ in the URL part alone can be merged. In href="{{if .X}}/a{{end}}{{.Y}}"
    // the branches end at kPreQuery and kNone, giving kUnknown, and escapeAction then refuses .Y.
    // A literal "?y=" before .Y would settle the part as a query.
    Context c = a;
    c.url = b.url;
    if (c == b) {
        c.url = URLPart::kUnknown;
        return c;
    }
    // The same for the slash context. kUnknown does no harm until a '/' is met whose meaning
    // depends on it.
    c = a;
    c.js = b.js;
    if (c == b) {
        c.js = JSCtx::kUnknown;
        return c;
    }
    // One branch may have written a value where the other wrote nothing. In "<input {{if
    // .X}}{{.A}}{{end}}" the first ends in kAttrName and the empty one in kTag, which nudge turns
    // into kAttrName, so the written one is taken.
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a) && na == b) return b;
    if (!(nb == b) && nb == a) return a;
    return errorContext("{{" + std::string(what) + "}} branches end in different contexts: " +
                            describe(a) + ", " + describe(b),
                        line);
}

// Holds the state of a single run. The memo of end contexts, the list of added copies and the
// recorded failure are never reset, so EscapeTemplate makes a new object for each call.
class Escaper {
  public:
    Escaper(EscapeTables t, bool html) : t_(t), html_(html) {}

    Status Run(const std::string& name) {
        Context start;
        Context end = escapeTemplate(start, name, 0, 0);
        if (end.state == State::kError) return fail(end);
        // A complete document has to close its tags, quotes and raw elements, because whatever is
        // written after the template would otherwise land in the wrong context.
        if (html_ && !(end.state == State::kText && end.el == Element::kNone)) {
            const Template* t = find(name);
            // The copies are complete here but belong to a refused template; left in place, a
            // later run would take them as already escaped.
            for (const auto& k : added_) t_.escaped.erase(k);
            return Error::Of(ErrEscape, "template: " + fileOf(t) + ": escaping \"" + name +
                                            "\": ends in a non-text context: " + describe(end));
        }
        // End contexts are stored once everything has succeeded. Later runs read them back instead
        // of walking the same copy again.
        for (const auto& [key, ctx] : ends_) {
            if (auto it = t_.escaped.find(key); it != t_.escaped.end())
                it->second->end_context = pack(ctx);
        }
        return {};
    }

  private:
    const Template* find(std::string_view name) const {
        auto it = t_.parsed.find(name);
        return it == t_.parsed.end() ? nullptr : it->second.get();
    }
    std::string fileOf(const Template* t) const {
        return t ? t_.files[static_cast<size_t>(t->file)] : std::string("?");
    }

    Status fail(const Context& c) {
        // Some copies are only partly rewritten when an error stops the walk, so all those added
        // by this run go.
        for (const auto& k : added_) t_.escaped.erase(k);
        int line = c.err_line != 0 ? c.err_line : fail_line_;
        return Error::Of(ErrEscape, "template: " + fail_file_ + ":" + std::to_string(line) +
                                        ": escaping \"" + fail_name_ + "\": " + c.err);
    }

    Context errAt(const Template& t, int line, std::string msg) {
        noteFailure(t, line);
        return errorContext(std::move(msg), line);
    }
    void noteFailure(const Template& t, int line) {
        // The first report is kept. Errors travel outwards through the callers, so the message
        // names the innermost template and not the one that called it.
        if (failed_) return;
        failed_ = true;
        fail_file_ = fileOf(&t);
        // A copy's name is its key, and the context after the '$' is cut off for the message.
        fail_name_ = t.name.substr(0, t.name.find('$'));
        fail_line_ = line;
    }

    // Escapes `name` for start context `c`; returns its end context.
    Context escapeTemplate(const Context& c, const std::string& name, int depth, int line) {
        std::string key = name;
        // The plain name stands for a start in element text. Called inside a double-quoted
        // attribute, "item" gets the key "item${stateAttr delimDoubleQuote}", so both copies can
        // exist side by side with different escapers.
        bool text_start = c == Context{};
        if (!text_start) {
            key += '$';
            key += describe(c);
        }
        // Covers templates finished in this run and those still being escaped further up the call
        // chain, which is what ends a recursion. It has to come before the lookup in t_.escaped,
        // since this run's copies have no end_context yet.
        if (auto it = ends_.find(key); it != ends_.end()) {
            last_key_ = key;
            return it->second;
        }
        if (auto it = t_.escaped.find(key); it != t_.escaped.end()) {  // escaped by an earlier run
            last_key_ = key;
            return html_ ? unpack(it->second->end_context) : c;
        }
        if (depth > 200) return errorContext("template calls nest too deeply", line);
        const Template* src = find(name);
        if (src == nullptr) {
            // The caller looks up last_key_ next; a key left from an earlier call would bind this
            // call to the wrong template.
            last_key_.clear();
            if (!html_) return c;  // text mode reports it when the call runs
            return errorContext("no such template \"" + name + "\"", line);
        }
        auto copy = std::make_unique<Template>();
        copy->name = key;
        copy->file = src->file;
        // The body is cloned from the parsed tree, which stays unescaped and can serve as the
        // source for other start contexts.
        copy->body = Clone(src->body);
        Template* dst = copy.get();
        // Stored before its body is walked, so that a template calling itself finds its own copy
        // to point to.
        t_.escaped.emplace(key, std::move(copy));
        added_.push_back(key);
        ends_[key] = c;  // a recursive call assumes the template ends where it starts
        Context end = escapeList(*dst, c, dst->body, depth);
        if (end.state == State::kError) noteFailure(*dst, end.err_line);
        ends_[key] = end;
        // Set again here because calls inside the body have changed it.
        last_key_ = key;
        return end;
    }

    Context escapeList(const Template& t, Context c, NodeList& list, int depth) {
        if (++nesting_ > 1000) return errorContext("template nesting too deep", 0);
        // Lowers the counter on every return from the loop below, including the one taken on an
        // error.
        struct Leave {
            int& n;
            ~Leave() { --n; }
        } leave{nesting_};
        for (auto& n : list) {
            c = escapeNode(t, c, *n, depth);
            if (c.state == State::kError) {
                // Contexts made without a line get that of the node being walked. noteFailure then
                // ignores the report if a deeper one was already made.
                if (c.err_line == 0) c.err_line = n->line;
                noteFailure(t, c.err_line);
                return c;
            }
        }
        return c;
    }

    Context escapeNode(const Template& t, const Context& c, Node& n, int depth) {
        switch (n.kind) {
            case Node::Kind::kText: {
                if (!html_) return c;
                std::string out;
                out.reserve(n.text.size());
                Context next = escapeText(c, n.text, out);
                if (next.state == State::kError) {
                    next.err_line = n.line;
                    return next;
                }
                // Replaces the text by the version without comments. On an error the node keeps
                // its original text.
                n.text = std::move(out);
                return next;
            }
            case Node::Kind::kAction:
                return html_ ? escapeAction(t, c, n) : c;
            case Node::Kind::kIf:
            case Node::Kind::kWith:
            case Node::Kind::kRange: {
                const char* what = n.kind == Node::Kind::kIf     ? "if"
                                   : n.kind == Node::Kind::kWith ? "with"
                                                                 : "range";
                NodeList pristine;
                // Escaping the body adds escapers to its actions and strips its text. A second
                // pass over the same nodes would add the escapers twice, so it needs an untouched
                // copy.
                if (n.kind == Node::Kind::kRange) pristine = Clone(n.list);
                Context body = escapeList(t, c, n.list, depth);
                if (body.state == State::kError) return body;
                if (n.kind == Node::Kind::kRange) {
                    // A later iteration starts where the previous one ended.
                    Context again = join(c, body, "range", n.line);
                    // The body has to suit both the first iteration and later ones. If it doesn't
                    // end where it started, it is escaped again from the merged context, and the
                    // result must still join with that context.
                    if (!(again == c) && again.state != State::kError) {
                        n.list = std::move(pristine);
                        body = escapeList(t, again, n.list, depth);
                        if (body.state == State::kError) return body;
                        again = join(again, body, "range", n.line);
                    }
                    if (again.state == State::kError) {
                        again.err = "on range loop re-entry: " + again.err;
                        return again;
                    }
                    body = again;
                }
                // Without an else branch this list is empty and gives back c, so the body must end
                // in a context that joins with its start. "{{if .X}}<b {{end}}" in element text
                // fails: the branches end in {stateTag} and {stateText}.
                Context other = escapeList(t, c, n.else_list, depth);
                if (other.state == State::kError) return other;
                return join(body, other, what, n.line);
            }
            case Node::Kind::kTemplate: {
                Context end = escapeTemplate(c, n.text, depth + 1, n.line);
                if (end.state == State::kError) {
                    if (end.err_line == 0) end.err_line = n.line;
                    return end;
                }
                // last_key_ names the copy that escapeTemplate has just chosen. The call is bound
                // to it and renamed, so that it runs the version escaped for this place. In text
                // mode an unknown name leaves callee null and the text unchanged.
                auto it = t_.escaped.find(last_key_);
                n.callee = it == t_.escaped.end() ? nullptr : it->second.get();
                if (n.callee) n.text = last_key_;
                return end;
            }
            case Node::Kind::kBreak:
            case Node::Kind::kContinue:
                return c;
        }
        return c;
    }

    Context escapeAction(const Template& t, const Context& c0, Node& n) {
        if (!n.pipe->decls.empty()) return c0;  // an assignment writes nothing
        // The nudged context is also what the following nodes see, since a value written after
        // "href=" has opened an unquoted attribute value.
        Context c = nudge(c0);
        std::vector<Esc>& e = n.pipe->escapers;
        switch (c.state) {
            case State::kError:
                return c;
            case State::kAttr:
                // An unquoted value would end at a space, so it needs the stricter escaper.
                e.push_back(c.delim == Delim::kSpaceOrTagEnd ? Esc::kHTMLNoSpace : Esc::kAttr);
                break;
            case State::kURL:
            case State::kCSSDqURL:
            case State::kCSSSqURL:
            case State::kCSSURL:
                switch (c.url) {
                    case URLPart::kNone:
                        // Only a value at the very start of a URL can supply its scheme, so the
                        // filter is added here and not for the later parts.
                        e.push_back(Esc::kURLFilter);
                        e.push_back(Esc::kURLNormalize);
                        break;
                    case URLPart::kPreQuery:
                        e.push_back(Esc::kURLNormalize);
                        break;
                    case URLPart::kQueryOrFrag:
                        e.push_back(Esc::kURLEscape);
                        break;
                    case URLPart::kUnknown:
                        return errAt(t, n.line,
                                     "{{" + actionText(n) +
                                         "}} appears in an ambiguous context within a URL");
                }
                break;
            default:
                if (const Esc* own = stateEscaper(c.state)) {
                    e.push_back(*own);
                    break;
                }
                if (isComment(c.state)) {
                    // Sole escaper, since the value is dropped. The context is unchanged because a
                    // value can't close the comment.
                    e.assign(1, Esc::kComment);
                    return c;
                }
                // A state added to State without an escaper ends here, as an error instead of as
                // unescaped output.
                return errAt(t, n.line,
                             "{{" + actionText(n) + "}} in an unexpected context " + describe(c));
        }
        // Script, style and URL values inside an attribute are escaped for their own language
        // first and then for the attribute. In onclick="f({{.X}})" the list becomes kJSVal, kAttr.
        // kAttr has its escaper already, and a name has no quotes around it.
        if (c.delim != Delim::kNone && c.state != State::kAttr && c.state != State::kAttrName) {
            e.push_back(c.delim == Delim::kSpaceOrTagEnd ? Esc::kHTMLNoSpace : Esc::kAttr);
        }
        dropPredefinedEscaper(*n.pipe);
        // What follows a value: a URL has begun, a JS expression has ended.
        if (c.state == State::kURL || c.state == State::kCSSURL || c.state == State::kCSSDqURL ||
            c.state == State::kCSSSqURL) {
            // In href="{{.A}}{{.B}}" .A is filtered and normalized, while .B is only normalized.
            if (c.url == URLPart::kNone) c.url = URLPart::kPreQuery;
        } else if (c.state == State::kJS) {
            c.js = JSCtx::kDivOp;
        }
        return c;
    }

    // A trailing "| html" or "| urlquery" is replaced by the context's own escapers.
    static void dropPredefinedEscaper(Pipe& p) {
        // A lone {{html .X}} is kept, because removing its one command would leave nothing to
        // write.
        if (p.cmds.size() < 2) return;
        const Command& last = p.cmds.back();
        // Just a bare name in last place is removed, so {{.X | html}} becomes {{.X}} and isn't
        // escaped twice. An earlier html in the pipeline stays.
        if (last.args.size() == 1 && last.args[0].kind == Arg::Kind::kFunc &&
            (last.args[0].text == "html" || last.args[0].text == "urlquery")) {
            p.cmds.pop_back();
        }
    }

    static std::string actionText(const Node& n) {
        // Names the action in messages by its first operand: {{.X | html}} is reported as .X.
        // Relies on the first command having at least one operand.
        return n.pipe && !n.pipe->cmds.empty() ? ArgText(n.pipe->cmds[0].args[0]) : std::string();
    }

    EscapeTables t_;
    bool html_;
    // End context by copy key; during a recursion it holds the assumed one.
    std::map<std::string, Context> ends_;
    // Keys this run put into t_.escaped, needed to take them out again on failure.
    std::vector<std::string> added_;
    // Second result of escapeTemplate: the key of the copy to call, empty when there is none.
    // Valid until the next call.
    std::string last_key_;
    int nesting_ = 0;  // bodies in progress, across calls: bounds the stack
    bool failed_ = false;
    std::string fail_file_ = "?";
    std::string fail_name_;
    int fail_line_ = 0;
};

}  // namespace

Status EscapeTemplate(EscapeTables tables, const std::string& name, bool html) {
    // With html false the walk still copies templates and binds their calls, but no text is read
    // and no escapers are added.
    Escaper e(tables, html);
    return e.Run(name);
}

}  // namespace platform::htmltemplate::detail
