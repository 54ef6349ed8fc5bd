/*
 * Turns template source into node trees, one per template, in two passes. The lexer first cuts the
 * whole text into a vector of tokens ending in an EOF token, and the parser then walks that vector
 * by recursive descent. Token text is a view into the source, so the source must stay alive until
 * parsing is done, while tree nodes get their own copies of names and text. The parser keeps the
 * first error in a member and returns half-built nodes, so callers test that member after a call
 * before using the result. The file's own template comes first in the result, and templates from
 * define and block clauses follow as they are completed.
 */
#include "platform/htmltemplate/parse.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/htmltemplate/template.hpp"

namespace platform::htmltemplate::detail {

namespace {

// White space inside an action is a token of its own because it carries meaning: ".A .B" is two
// operands, while ".A.B" is one chain of fields.
enum class Tok : uint8_t {
    kText,
    kLeft,
    kRight,
    kSpace,
    kIdent,
    kField,  // .Name (text holds the name)
    kDot,
    kVariable,  // $ or $name
    kString,    // already unquoted
    kNumber,
    kChar,
    kLParen,
    kRParen,
    kPipe,
    kDeclare,
    kAssign,
    kComma,
    kEOF,
};

// For strings and character constants `text` is the literal as written, quotes included, and `str`
// is the decoded value. Other kinds leave `str` empty.
struct Token {
    Tok kind;
    std::string_view text;
    int line;
    std::string str;  // decoded string literal
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a name in UTF-8 stays in one piece without being
// decoded.
bool isAlnum(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Surrogates and values above 0x10FFFF become U+FFFD, so the four branches below see encodable
// values only. Example: 0xE9 takes the two-byte branch and gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
// = 0xA9.
void appendUTF8(uint32_t r, std::string& out) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes Go's quoted-string escapes; `body` excludes the quotes.
bool unquote(std::string_view body, char quote, std::string& out) {
    // On a false return `out` may already hold the part decoded so far, so callers must drop it.
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\') {
            if (c == '\n' || c == quote) return false;
            out += c;
            continue;
        }
        if (++i >= body.size()) return false;
        char e = body[i];
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
            case '\'':
                // Only the quote that delimits the literal may be escaped: \' is refused inside
                // double quotes, and \" inside single quotes.
                if (e != quote) return false;
                out += e;
                break;
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // `i` stands on the escape letter, so the last digit is at i + n and must still
                // lie inside the body. For \x41 alone, i is 1, n is 2 and the size is 4, so 3
                // fits.
                if (i + n >= body.size()) return false;
                uint32_t v = 0;
                for (size_t k = 1; k <= n; ++k) {
                    int d = hexDigit(body[i + k]);
                    if (d < 0) return false;
                    v = v * 16 + static_cast<uint32_t>(d);
                }
                i += n;
                if (e == 'x') {
                    out += static_cast<char>(v);
                } else {
                    appendUTF8(v, out);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // An octal escape takes exactly three digits, the first of which is at `i`.
                    // \101 gives 1*64 + 0*8 + 1 = 65, the letter A, and \400 gives 256, which does
                    // not fit a byte and is refused below.
                    if (i + 2 >= body.size()) return false;
                    uint32_t v = 0;
                    for (size_t k = 0; k < 3; ++k) {
                        char d = body[i + k];
                        if (d < '0' || d > '7') return false;
                        v = v * 8 + static_cast<uint32_t>(d - '0');
                    }
                    if (v > 255) return false;
                    out += static_cast<char>(v);
                    // This leaves `i` on the last digit, and the loop's own increment steps past
                    // it.
                    i += 2;
                    break;
                }
                return false;
        }
    }
    return true;
}

// Splits source into literal text and the tokens of actions. `line_` follows the input as it is
// consumed, so a branch that steps over newlines has to add them, or later messages name the wrong
// line. The count is not reset, so one object serves one run.
class Lexer {
  public:
    explicit Lexer(std::string_view src) : src_(src) {}

    // Fills `out`; on error returns the message and sets `line`.
    bool Run(std::vector<Token>& out, std::string& err, int& err_line) {
        size_t pos = 0;
        bool trim_next = false;
        // Equality is allowed so that an empty source, or one that ends right after an action,
        // still gets a last round, which finds no delimiter and leaves through the break.
        while (pos <= src_.size()) {
            size_t at = src_.find("{{", pos);
            size_t end = at == std::string_view::npos ? src_.size() : at;
            // A dash trims only when white space follows it. "{{- 3}}" trims the text before it,
            // while "{{-3}}" is an action holding the number -3.
            bool trim_left = at != std::string_view::npos && at + 3 < src_.size() &&
                             src_[at + 2] == '-' && isSpace(src_[at + 3]);
            std::string_view text = src_.substr(pos, end - pos);
            int text_line = line_;
            // Newlines are counted before any trimming, since trimmed white space still takes up
            // lines in the source.
            line_ += countLines(text);
            if (trim_next) {
                size_t k = 0;
                while (k < text.size() && isSpace(text[k])) ++k;
                // The text token reports the line of its first remaining character, so the
                // newlines cut from its front are added here.
                text_line += countLines(text.substr(0, k));
                text.remove_prefix(k);
            }
            if (trim_left) {
                while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
            }
            // Text that is empty, or becomes so by trimming, yields no token, and so no node.
            if (!text.empty()) out.push_back({Tok::kText, text, text_line, {}});
            if (at == std::string_view::npos) break;
            // Steps over "{{" or "{{-". The white space after the dash is left for action() to
            // read.
            pos = at + (trim_left ? 3 : 2);
            if (!action(out, pos, trim_next, err)) {
                err_line = line_;
                return false;
            }
        }
        // Parser::peek() and Parser::next() fall back on the last token, so the vector must end
        // with this one.
        out.push_back({Tok::kEOF, {}, line_, {}});
        return true;
    }

  private:
    static int countLines(std::string_view s) {
        int n = 0;
        for (char c : s) n += c == '\n';
        return n;
    }

    // Does `pos` start a closing delimiter? Sets `trim` for " -}}".
    bool atRight(size_t pos, bool& trim, size_t& len) const {
        // compare() throws when its start is beyond the end of the source, so `pos` may equal the
        // size but not exceed it.
        if (src_.compare(pos, 2, "}}") == 0) {
            trim = false;
            len = 2;
            return true;
        }
        // The trimming form needs white space before its dash, and `len` covers that space too.
        // For two spaces and "-}}", k - pos is 2 and `len` is 5.
        if (pos < src_.size() && isSpace(src_[pos])) {
            size_t k = pos;
            while (k < src_.size() && isSpace(src_[k])) ++k;
            if (src_.compare(k, 3, "-}}") == 0) {
                trim = true;
                len = k + 3 - pos;
                return true;
            }
        }
        return false;
    }

    // Reads from just after "{{" through the closing delimiter and leaves `pos` behind it.
    // `trim_next` tells Run() whether to strip the start of the following text. A comment moves
    // `pos` and the line count but adds no tokens.
    bool action(std::vector<Token>& out, size_t& pos, bool& trim_next, std::string& err) {
        size_t p = pos;
        while (p < src_.size() && isSpace(src_[p])) ++p;
        if (src_.compare(p, 2, "/*") == 0) {
            size_t close = src_.find("*/", p + 2);
            if (close == std::string_view::npos) {
                err = "unclosed comment";
                return false;
            }
            line_ += countLines(src_.substr(pos, close + 2 - pos));
            size_t q = close + 2;
            bool trim = false;
            size_t len = 0;
            // The delimiter must follow the comment at once, either as "}}" or as white space and
            // "-}}". Plain white space before "}}" is refused.
            if (!atRight(q, trim, len)) {
                err = "comment ends before closing delimiter";
                return false;
            }
            line_ += countLines(src_.substr(q, len));
            pos = q + len;
            trim_next = trim;
            return true;
        }
        // Pushed only once a comment is ruled out, so the parser never meets an opening delimiter
        // that belongs to one.
        out.push_back({Tok::kLeft, src_.substr(pos, 0), line_, {}});
        int paren = 0;
        for (;;) {
            bool trim = false;
            size_t len = 0;
            // The closing delimiter is tested ahead of the single characters. Otherwise the space
            // of " -}}" would become a space token and its dash the start of a number.
            if (atRight(pos, trim, len)) {
                if (paren > 0) {
                    err = "unclosed left paren";
                    return false;
                }
                // Counted before the push, so the token carries the line on which "}}" itself
                // stands.
                line_ += countLines(src_.substr(pos, len));
                out.push_back({Tok::kRight, src_.substr(pos, len), line_, {}});
                pos += len;
                trim_next = trim;
                return true;
            }
            if (pos >= src_.size()) {
                err = "unclosed action";
                return false;
            }
            char c = src_[pos];
            size_t start = pos;
            // Serves tokens that hold no newline. Raw strings and white space can span lines, so
            // they update `line_` in their own branches.
            auto emit = [&](Tok k, size_t n) {
                out.push_back({k, src_.substr(start, n), line_, {}});
                pos = start + n;
            };
            if (isSpace(c)) {
                size_t k = pos;
                while (k < src_.size() && isSpace(src_[k])) {
                    bool t;
                    size_t l;
                    if (k > pos && atRight(k, t, l) && t) break;  // leave " -}}" whole
                    ++k;
                }
                line_ += countLines(src_.substr(pos, k - pos));
                out.push_back({Tok::kSpace, src_.substr(pos, k - pos), line_, {}});
                pos = k;
            } else if (c == '(') {
                ++paren;
                emit(Tok::kLParen, 1);
            } else if (c == ')') {
                // Stopping at the first surplus ")" keeps the count from going negative and being
                // evened out by a later "(".
                if (--paren < 0) {
                    err = "unexpected right paren";
                    return false;
                }
                emit(Tok::kRParen, 1);
            } else if (c == '|') {
                emit(Tok::kPipe, 1);
            } else if (c == ',') {
                emit(Tok::kComma, 1);
            } else if (c == ':') {
                if (src_.compare(pos, 2, ":=") != 0) {
                    err = "expected :=";
                    return false;
                }
                emit(Tok::kDeclare, 2);
            } else if (c == '=') {
                emit(Tok::kAssign, 1);
            } else if (c == '"' || c == '`') {
                size_t k = pos + 1;
                if (c == '"') {
                    while (k < src_.size() && src_[k] != '"' && src_[k] != '\n') {
                        // A backslash skips the character after it, so \" does not end the string.
                        // The skip can carry `k` beyond the end of the source, which is why the
                        // test after the loop uses >=.
                        if (src_[k] == '\\') ++k;
                        ++k;
                    }
                } else {
                    while (k < src_.size() && src_[k] != '`') ++k;
                }
                if (k >= src_.size() || src_[k] != c) {
                    err =
                        c == '"' ? "unterminated quoted string" : "unterminated raw quoted string";
                    return false;
                }
                // The token is built before the newlines of a raw string are counted, so it
                // reports the line where the string starts.
                Token t{Tok::kString, src_.substr(pos, k + 1 - pos), line_, {}};
                std::string_view body = src_.substr(pos + 1, k - pos - 1);
                if (c == '`') {
                    t.str.assign(body);
                    line_ += countLines(body);
                } else if (!unquote(body, '"', t.str)) {
                    err = "invalid syntax in quoted string";
                    return false;
                }
                out.push_back(std::move(t));
                pos = k + 1;
            } else if (c == '\'') {
                size_t k = pos + 1;
                while (k < src_.size() && src_[k] != '\'' && src_[k] != '\n') {
                    if (src_[k] == '\\') ++k;
                    ++k;
                }
                if (k >= src_.size() || src_[k] != '\'') {
                    err = "unterminated character constant";
                    return false;
                }
                Token t{Tok::kChar, src_.substr(pos, k + 1 - pos), line_, {}};
                // An empty constant is refused here, and operand() relies on that when it reads
                // the first byte.
                if (!unquote(src_.substr(pos + 1, k - pos - 1), '\'', t.str) || t.str.empty()) {
                    err = "invalid character constant";
                    return false;
                }
                out.push_back(std::move(t));
                pos = k + 1;
            } else if (c == '$') {
                // A lone "$" is valid and gives a token with just that character. The parser
                // predeclares this name in each template.
                size_t k = pos + 1;
                while (k < src_.size() && isAlnum(src_[k])) ++k;
                emit(Tok::kVariable, k - pos);
            } else if (c == '.') {
                size_t k = pos + 1;
                // A dot before a digit starts a number such as .5, a dot before a name starts a
                // field, and any other dot stands alone.
                if (k < src_.size() && src_[k] >= '0' && src_[k] <= '9') {
                    number(out, pos);
                    continue;
                }
                while (k < src_.size() && isAlnum(src_[k])) ++k;
                if (k == pos + 1) {
                    emit(Tok::kDot, 1);
                } else {
                    // The stored text leaves out the dot, so describe() has to put it back for
                    // messages.
                    out.push_back({Tok::kField, src_.substr(pos + 1, k - pos - 1), line_, {}});
                    pos = k;
                }
            } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
                number(out, pos);
            } else if (isAlnum(c)) {
                size_t k = pos;
                while (k < src_.size() && isAlnum(src_[k])) ++k;
                // Keywords, true, false, nil and function names share this kind, and the parser
                // tells them apart by text and position.
                emit(Tok::kIdent, k - pos);
            } else {
                err = std::string("unrecognized character in action: ") + quoteChar(c);
                return false;
            }
        }
    }

    // Printable ASCII is shown in quotes and other bytes as a number, so byte 1 reads 0x1 in the
    // message.
    static std::string quoteChar(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
        char buf[8];
        std::snprintf(buf, sizeof buf, "%#x", u);
        return buf;
    }

    // Takes whatever could belong to a number and leaves the judgement to parseNumber(), so 12abc
    // is one token that is refused later. A sign inside is taken only after an exponent letter:
    // 1e+5 is one token, while 1+5 splits into 1 and +5.
    void number(std::vector<Token>& out, size_t& pos) {
        size_t k = pos;
        if (src_[k] == '+' || src_[k] == '-') ++k;
        while (k < src_.size() && (isAlnum(src_[k]) || src_[k] == '.' ||
                                   ((src_[k] == '+' || src_[k] == '-') &&
                                    (src_[k - 1] == 'e' || src_[k - 1] == 'E' ||
                                     src_[k - 1] == 'p' || src_[k - 1] == 'P')))) {
            ++k;
        }
        out.push_back({Tok::kNumber, src_.substr(pos, k - pos), line_, {}});
        pos = k;
    }

    std::string_view src_;
    int line_ = 1;
};

// Go's number literals: decimal, 0x, 0o, 0b and underscores; floats.
bool parseNumber(std::string_view text, Value& out) {
    // Underscores are dropped first, so 1_000 is read as 1000.
    std::string s;
    for (char c : text) {
        if (c != '_') s += c;
    }
    bool neg = false;
    std::string_view v = s;
    // The sign comes off only in `v`, because the digits are read as unsigned. `s` keeps it for
    // the floating-point attempt below.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return false;
    int base = 10;
    // The length test keeps a plain 0 decimal.
    if (v.size() > 1 && v[0] == '0') {
        char b = v[1];
        if (b == 'x' || b == 'X') base = 16;
        if (b == 'o' || b == 'O') base = 8;
        if (b == 'b' || b == 'B') base = 2;
        if (base != 10) {
            v.remove_prefix(2);
        } else if (v.find_first_of(".eE") == std::string_view::npos) {
            base = 8;  // a leading 0 means octal
        }
    }
    uint64_t u = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && !v.empty()) {
        // A negative number may reach one further than a positive one, so -9223372036854775808 is
        // accepted and the same digits without the sign are not.
        if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
        // Negating in unsigned arithmetic avoids signed overflow for the smallest value. With u =
        // 5, 0 - u wraps to 2^64 - 5, which converts to -5.
        out = Value(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
        return true;
    }
    // A literal with a hexadecimal or binary prefix that failed as an integer is not tried as a
    // float.
    if (base != 10 && base != 8) return false;
    double d = 0;
    auto rf = std::from_chars(s.data(), s.data() + s.size(), d);
    if (rf.ec != std::errc() || rf.ptr != s.data() + s.size()) {
        // from_chars refuses a leading '+'
        if (s[0] == '+') {
            rf = std::from_chars(s.data() + 1, s.data() + s.size(), d);
            if (rf.ec != std::errc() || rf.ptr != s.data() + s.size()) return false;
        } else {
            return false;
        }
    }
    out = Value(d);
    return true;
}

// Builds the trees with one token cursor, `pos_`. `vars_` is the stack of variable names in scope,
// and a construct that opens a scope notes its size and cuts it back afterwards. The file name and
// `find_func` are held by view and reference, so both must outlive the object, which serves one
// Run().
class Parser {
  public:
    Parser(std::string_view file_name, int file_index, std::vector<Token> toks,
           const FindFunc& find_func)
        : file_name_(file_name),
          file_index_(file_index),
          toks_(std::move(toks)),
          find_func_(find_func) {}

    Result<std::vector<std::unique_ptr<Template>>> Run() {
        auto top = std::make_unique<Template>();
        top->name = std::string(file_name_);
        top->file = file_index_;
        // The null holds index 0 while define() and templateCall() append the templates they
        // finish. It is replaced after the loop.
        out_.push_back(nullptr);  // the top level goes first
        vars_.push_back("$");
        for (;;) {
            const Token& t = peek();
            if (t.kind == Tok::kEOF) break;
            // Caught before itemOrEnd(), which refuses the keyword. That is how define is allowed
            // at the top level and nowhere deeper.
            if (t.kind == Tok::kLeft && peekKeyword("define")) {
                if (!define()) return error();
                continue;
            }
            std::unique_ptr<Node> n;
            End end = itemOrEnd(n);
            if (!err_.empty()) return error();
            // No control or definition is open at this level, so an end or else has nothing to
            // close.
            if (end != End::kNone) {
                fail(end == End::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
                return error();
            }
            if (n) top->body.push_back(std::move(n));
        }
        out_[0] = std::move(top);
        return std::move(out_);
    }

  private:
    // Says what stopped a list of items. kNone stands both for an item that was read and for a
    // failure, so `err_` has to be tested first.
    enum class End : uint8_t { kNone, kEnd, kElse };

    // Bounds the nesting of controls and parentheses, and so the stack.
    struct Nest {
        // control() and pipeline() each take a level, and a condition is parsed while its control
        // holds one. The 199th nested {{if}} therefore uses level 200 for its condition and
        // passes, and the condition of the 200th would be level 201 and fails.
        static constexpr int kMax = 200;
        explicit Nest(Parser& p) : parser(p), ok(++p.nesting_ <= kMax) {
            if (!ok) parser.fail("nesting too deep");
        }
        // The constructor counts up even when it refuses, so the count goes down here without a
        // condition.
        ~Nest() { --parser.nesting_; }
        Parser& parser;
        bool ok;
    };

    const Token& peek() { return pos_ < toks_.size() ? toks_[pos_] : toks_.back(); }
    // Never moves beyond the final EOF token, so reading at the end repeats it. The token vector
    // is not changed after construction, so a returned reference stays valid while the cursor
    // moves on.
    const Token& next() {
        const Token& t = peek();
        if (pos_ < toks_.size() - 1) ++pos_;
        return t;
    }
    // The next token that is not a space.
    const Token& peekNonSpace() {
        while (peek().kind == Tok::kSpace) next();
        return peek();
    }
    const Token& nextNonSpace() {
        peekNonSpace();
        return next();
    }
    // Expects the cursor on an opening delimiter and looks past it and any spaces without
    // consuming anything.
    bool peekKeyword(std::string_view kw) {
        size_t p = pos_ + 1;
        while (p < toks_.size() && toks_[p].kind == Tok::kSpace) ++p;
        return p < toks_.size() && toks_[p].kind == Tok::kIdent && toks_[p].text == kw;
    }

    void fail(std::string msg) {
        // The first error wins, because later ones can be mere results of unwinding from it.
        if (!err_.empty()) return;
        err_ = std::move(msg);
        // This is the line of the next unread token, which can lie after the offending one.
        // failAt() is for callers that know the right line.
        err_line_ = peek().line;
    }
    void failAt(int line, std::string msg) {
        if (!err_.empty()) return;
        err_ = std::move(msg);
        err_line_ = line;
    }
    Error error() const {
        // The result reads like "template: a.html:3: unexpected EOF".
        return Error::Of(ErrParse, "template: " + std::string(file_name_) + ":" +
                                       std::to_string(err_line_) + ": " + err_);
    }

    static std::string describe(const Token& t) {
        switch (t.kind) {
            case Tok::kEOF:
                return "EOF";
            case Tok::kRight:
                // A fixed text is used because the token's own text may include the white space
                // and dash of a trimming delimiter.
                return "\"}}\"";
            case Tok::kText:
                return "text";
            case Tok::kField:
                return "\"." + std::string(t.text) + "\"";
            default:
                return "\"" + std::string(t.text) + "\"";
        }
    }

    bool expectRight(std::string_view context) {
        // The token is consumed even when it is the wrong one, which is harmless since the failure
        // ends the parse.
        const Token& t = nextNonSpace();
        if (t.kind != Tok::kRight) {
            fail("unexpected " + describe(t) + " in " + std::string(context));
            return false;
        }
        return true;
    }

    // {{define "name"}} ... {{end}} at the top level.
    bool define() {
        next();          // {{
        nextNonSpace();  // define
        const Token& name = nextNonSpace();
        if (name.kind != Tok::kString) {
            fail("name of template in define must be a string, not " + describe(name));
            return false;
        }
        auto t = std::make_unique<Template>();
        t->name = name.str;
        t->file = file_index_;
        if (!expectRight("define clause")) return false;
        // The body starts with a scope of its own that holds just "$", so variables declared
        // earlier in the file are not visible in it. The second swap brings them back.
        std::vector<std::string> saved;
        saved.swap(vars_);
        vars_.push_back("$");
        End end = itemList(t->body);
        vars_.swap(saved);
        if (!err_.empty()) return false;
        if (end != End::kEnd) {
            fail("unexpected {{else}} in define");
            return false;
        }
        // Appended only when complete, so a block inside this body comes before it in `out_`.
        out_.push_back(std::move(t));
        return true;
    }

    // Items until {{end}} or {{else ...}} (left unread after "else").
    End itemList(NodeList& list) {
        for (;;) {
            // Lists parsed here need a closing {{end}}, so running out of input is an error,
            // unlike in Run().
            if (peek().kind == Tok::kEOF) {
                fail("unexpected EOF");
                return End::kNone;
            }
            std::unique_ptr<Node> n;
            End end = itemOrEnd(n);
            if (!err_.empty()) return End::kNone;
            if (end != End::kNone) return end;
            if (n) list.push_back(std::move(n));
        }
    }

    // Reads one piece of text or one whole construct, including the body and end of a control. For
    // {{end}} the complete action is consumed. For else only the word is, because the caller must
    // see whether "}}" or a chained keyword follows.
    End itemOrEnd(std::unique_ptr<Node>& out) {
        const Token& t = next();
        if (t.kind == Tok::kText) {
            out = std::make_unique<Node>();
            out->kind = Node::Kind::kText;
            out->text.assign(t.text);
            out->line = t.line;
            return End::kNone;
        }
        if (t.kind != Tok::kLeft) {
            fail("unexpected " + describe(t));
            return End::kNone;
        }
        const Token& k = peekNonSpace();
        int line = k.line;
        // A keyword counts only as the first word of an action, and it is tested before functions
        // are looked up, so a function with such a name cannot be called from there.
        if (k.kind == Tok::kIdent) {
            std::string_view kw = k.text;
            if (kw == "end") {
                next();
                expectRight("end");
                return End::kEnd;
            }
            if (kw == "else") {
                next();
                return End::kElse;
            }
            if (kw == "if" || kw == "range" || kw == "with") {
                next();
                out = control(kw == "if"      ? Node::Kind::kIf
                              : kw == "range" ? Node::Kind::kRange
                                              : Node::Kind::kWith,
                              line);
                return End::kNone;
            }
            if (kw == "template" || kw == "block") {
                next();
                out = templateCall(kw == "block", line);
                return End::kNone;
            }
            if (kw == "break" || kw == "continue") {
                next();
                // Counts the range bodies around this point. control() lowers it before parsing an
                // else branch.
                if (range_depth_ == 0) {
                    fail("{{" + std::string(kw) + "}} outside {{range}}");
                    return End::kNone;
                }
                out = std::make_unique<Node>();
                out->kind = kw == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
                out->line = line;
                expectRight(kw);
                return End::kNone;
            }
            if (kw == "define") {
                fail("unexpected define: {{define}} may appear only at the top level");
                return End::kNone;
            }
        }
        out = std::make_unique<Node>();
        out->kind = Node::Kind::kAction;
        out->line = line;
        // Variables declared by a plain action stay in `vars_` until the enclosing control or
        // template ends.
        out->pipe = pipeline("command", Tok::kRight, true);
        return End::kNone;
    }

    // if / range / with: pipeline, body, optional else (or else if / else with), end.
    std::unique_ptr<Node> control(Node::Kind kind, int line) {
        auto n = std::make_unique<Node>();
        Nest nest(*this);
        if (!nest.ok) return n;
        n->kind = kind;
        n->line = line;
        // Noted before the condition is parsed, so cutting back to this size drops the condition's
        // variables along with those of the body.
        size_t scope = vars_.size();
        const char* what = kind == Node::Kind::kIf      ? "if"
                           : kind == Node::Kind::kRange ? "range"
                                                        : "with";
        n->pipe = pipeline(what, Tok::kRight, true);
        if (!err_.empty()) return n;
        if (n->pipe->decls.size() > (kind == Node::Kind::kRange ? 2u : 1u)) {
            failAt(line, "too many declarations in " + std::string(what));
            return n;
        }
        // Raised for the main body only, so {{break}} in the else branch of a range belongs to an
        // outer range or is refused.
        if (kind == Node::Kind::kRange) ++range_depth_;
        End end = itemList(n->list);
        if (kind == Node::Kind::kRange) --range_depth_;
        if (!err_.empty()) return n;
        if (end == End::kElse) {
            const Token& k = peekNonSpace();
            // A chain must repeat its own keyword. {{else if}} under a with is not one, and
            // expectRight() below rejects it.
            bool chain = k.kind == Tok::kIdent && ((kind == Node::Kind::kIf && k.text == "if") ||
                                                   (kind == Node::Kind::kWith && k.text == "with"));
            if (chain) {
                // {{else if …}} nests a control that shares this one's {{end}}.
                int l2 = k.line;
                next();
                vars_.resize(scope);
                // The nested control reads the shared {{end}}, so this call returns without
                // looking for another. {{if .A}}x{{else if .B}}y{{end}} becomes an if on .A whose
                // else list holds a single if on .B.
                n->else_list.push_back(control(kind, l2));
                vars_.resize(scope);
                return n;
            }
            if (!expectRight("else")) return n;
            // Drops the names declared in the main body. The loop below then puts back those
            // declared by the condition.
            vars_.resize(scope);
            // variables of the condition stay visible in the else branch
            for (const auto& d : n->pipe->decls) {
                // An assigned name was in scope before this control, so it survived the cut and
                // needs no second entry.
                if (!n->pipe->is_assign) vars_.push_back(d);
            }
            end = itemList(n->else_list);
            if (!err_.empty()) return n;
            if (end != End::kEnd) {
                fail("expected end; found {{else}}");
                return n;
            }
        }
        vars_.resize(scope);
        return n;
    }

    // A block is a call and a definition in one: the returned node calls the template by name, and
    // the body goes to `out_` as a template with that name.
    std::unique_ptr<Node> templateCall(bool is_block, int line) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::kTemplate;
        n->line = line;
        const char* what = is_block ? "block clause" : "template clause";
        const Token& name = nextNonSpace();
        if (name.kind != Tok::kString) {
            fail(std::string("unexpected ") + describe(name) + " in " + what);
            return n;
        }
        n->text = name.str;
        // The argument is optional, and without it the node's pipe stays unset. When there is one,
        // pipeline() consumes the closing delimiter itself.
        if (peekNonSpace().kind != Tok::kRight) {
            n->pipe = pipeline(what, Tok::kRight, false);
        } else {
            next();
        }
        if (!err_.empty() || !is_block) return n;
        auto t = std::make_unique<Template>();
        t->name = n->text;
        t->file = file_index_;
        std::vector<std::string> saved;
        // As in define(), the body sees only its own "$" and none of the variables around the
        // block.
        saved.swap(vars_);
        vars_.push_back("$");
        End end = itemList(t->body);
        vars_.swap(saved);
        if (!err_.empty()) return n;
        if (end != End::kEnd) {
            fail("unexpected {{else}} in block");
            return n;
        }
        out_.push_back(std::move(t));
        return n;
    }

    bool hasVar(std::string_view name) const {
        // A name may occur more than once when an inner scope redeclares it. Only its presence
        // matters here, so the order of the search does not.
        for (const auto& v : vars_) {
            if (v == name) return true;
        }
        return false;
    }

    // A pipeline up to `end` (consumed). Declarations are allowed when `decls`.
    std::unique_ptr<Pipe> pipeline(std::string_view context, Tok end, bool decls) {
        auto p = std::make_unique<Pipe>();
        Nest nest(*this);
        if (!nest.ok) return p;
        p->line = peekNonSpace().line;
        // A leading variable may open a declaration or simply be the first operand. The tokens are
        // read on trial, and the cursor goes back to `save` when no ":=" or "=" turns up.
        if (decls && peek().kind == Tok::kVariable) {
            // Look ahead for "$x :=", "$x =", "$i, $v :=".
            size_t save = pos_;
            std::vector<std::string> names;
            bool ok = false;
            bool assign = false;
            for (;;) {
                const Token& v = nextNonSpace();
                if (v.kind != Tok::kVariable) break;
                names.emplace_back(v.text);
                const Token& op = nextNonSpace();
                if (op.kind == Tok::kDeclare || op.kind == Tok::kAssign) {
                    ok = true;
                    assign = op.kind == Tok::kAssign;
                    break;
                }
                // Only range may name two variables, so elsewhere a comma ends the trial, and
                // command() later reports it as unexpected.
                if (op.kind != Tok::kComma || context != "range") break;
                // This comma follows a second name, so a third would come next.
                if (names.size() > 1) {
                    fail("too many declarations in range");
                    return p;
                }
            }
            if (ok) {
                p->decls = std::move(names);
                p->is_assign = assign;
                for (const auto& d : p->decls) {
                    if (assign) {
                        if (!hasVar(d)) {
                            fail("undefined variable \"" + d + "\"");
                            return p;
                        }
                    } else {
                        // Names are added without a matching removal here, so the caller has to
                        // cut `vars_` back. Those declared within parentheses stay until the
                        // enclosing control or template ends.
                        vars_.push_back(d);
                    }
                }
            } else {
                pos_ = save;
            }
        }
        for (;;) {
            const Token& t = peekNonSpace();
            // The expected closer is tested first, so a delimiter that reaches the next test is
            // the wrong one for this pipeline.
            if (t.kind == end) {
                next();
                break;
            }
            if (t.kind == Tok::kEOF || t.kind == Tok::kRight || t.kind == Tok::kRParen) {
                fail("unexpected " + describe(t) + " in " + std::string(context));
                return p;
            }
            Command c = command();
            if (!err_.empty()) return p;
            p->cmds.push_back(std::move(c));
            const Token& sep = peekNonSpace();
            if (sep.kind == Tok::kPipe) {
                next();
                // Catches a pipe with nothing after it. For "a || b" the next token is another
                // pipe, which passes here and then fails in command() as an empty command.
                if (peekNonSpace().kind == end) {
                    fail("missing command after |");
                    return p;
                }
            }
        }
        if (p->cmds.empty()) {
            if (!err_.empty()) return p;
            // Reports the line where the pipeline began. {{if}} ends up here with "missing value
            // for if".
            failAt(p->line, "missing value for " + std::string(context));
            return p;
        }
        for (size_t i = 1; i < p->cmds.size(); ++i) {
            // Later stages receive the result of the stage before, so they cannot be plain
            // constants: {{1 | 2}} fails at stage 2. Taking args[0] is valid because command()
            // refuses an empty command.
            const Arg& first = p->cmds[i].args[0];
            if (first.kind == Arg::Kind::kLiteral && first.names.empty()) {
                failAt(first.line,
                       "non executable command in pipeline stage " + std::to_string(i + 1));
                return p;
            }
        }
        return p;
    }

    // Collects operands up to a pipe, a closer or the end of input, and leaves that token for
    // pipeline() to judge.
    Command command() {
        Command c;
        for (;;) {
            const Token& t = peekNonSpace();
            if (t.kind == Tok::kRight || t.kind == Tok::kRParen || t.kind == Tok::kPipe ||
                t.kind == Tok::kEOF) {
                break;
            }
            Arg a = operand();
            if (!err_.empty()) return c;
            c.args.push_back(std::move(a));
            // operands must be separated by spaces
            const Token& after = peek();
            // print "a" passes, while print"a" fails here because the string follows the name
            // without a space.
            if (after.kind != Tok::kSpace && after.kind != Tok::kRight &&
                after.kind != Tok::kRParen && after.kind != Tok::kPipe) {
                fail("unexpected " + describe(after) + " in operand");
                return c;
            }
        }
        if (c.args.empty()) fail("empty command");
        return c;
    }

    // Reads one term and the fields attached to it. The chain goes into `names`: .A.B holds A and
    // B, and $x.A is a variable with text "$x" and the single name A.
    Arg operand() {
        const Token& t = next();
        Arg a;
        a.line = t.line;
        switch (t.kind) {
            case Tok::kDot:
                a.kind = Arg::Kind::kDot;
                break;
            case Tok::kField:
                a.kind = Arg::Kind::kField;
                a.names.emplace_back(t.text);
                break;
            case Tok::kVariable:
                a.kind = Arg::Kind::kVariable;
                a.text.assign(t.text);
                // Checked while parsing, so a misspelt variable fails the template before it is
                // ever executed.
                if (!hasVar(a.text)) {
                    fail("undefined variable \"" + a.text + "\"");
                    return a;
                }
                break;
            case Tok::kString:
                a.kind = Arg::Kind::kLiteral;
                a.literal = Value(t.str);
                break;
            case Tok::kChar: {
                a.kind = Arg::Kind::kLiteral;
                // the code point of the character
                const auto* s = reinterpret_cast<const unsigned char*>(t.str.data());
                // The length of the decoded text selects how its UTF-8 bytes are put back
                // together. For é, bytes 0xC3 0xA9, it is (3 << 6) | 0x29 = 233.
                uint32_t r = s[0];
                size_t n = t.str.size();
                if (n == 2) r = ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
                if (n == 3) r = ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
                if (n == 4)
                    r = ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) |
                        (s[3] & 0x3F);
                a.literal = Value(static_cast<int64_t>(r));
                break;
            }
            case Tok::kNumber:
                a.kind = Arg::Kind::kLiteral;
                if (!parseNumber(t.text, a.literal)) {
                    fail("bad number syntax: \"" + std::string(t.text) + "\"");
                    return a;
                }
                break;
            case Tok::kIdent:
                if (t.text == "true" || t.text == "false") {
                    a.kind = Arg::Kind::kLiteral;
                    a.literal = Value(t.text == "true");
                } else if (t.text == "nil") {
                    a.kind = Arg::Kind::kLiteral;
                    // The literal keeps its default value, and this text is what marks the
                    // argument as nil.
                    a.text = "nil";
                } else {
                    a.kind = Arg::Kind::kFunc;
                    a.text.assign(t.text);
                    // Functions are resolved now and the callee is stored in the argument, so an
                    // unknown name fails the whole parse.
                    a.callee = find_func_(a.text);
                    if (a.callee.kind == Callee::Kind::kNone) {
                        fail("function \"" + a.text + "\" not defined");
                        return a;
                    }
                }
                break;
            case Tok::kLParen:
                a.kind = Arg::Kind::kPipe;
                // The nested pipeline consumes its ")", so a field chain can follow directly.
                a.pipe = pipeline("parenthesized pipeline", Tok::kRParen, true);
                break;
            default:
                fail("unexpected " + describe(t) + " in operand");
                return a;
        }
        // field chain directly after the term: $x.A, (pipe).A, .A.B
        while (peek().kind == Tok::kField) {
            if (a.kind == Arg::Kind::kLiteral || a.kind == Arg::Kind::kFunc) {
                fail("unexpected . after term \"" + std::string(t.text) + "\"");
                return a;
            }
            if (a.kind == Arg::Kind::kDot) a.kind = Arg::Kind::kField;
            a.names.emplace_back(next().text);
        }
        return a;
    }

    std::string_view file_name_;
    int file_index_;
    // Not modified after construction, because references and cursor positions into it are held
    // across calls.
    std::vector<Token> toks_;
    const FindFunc& find_func_;
    size_t pos_ = 0;
    std::vector<std::unique_ptr<Template>> out_;
    // Innermost scope last, with "$" at the bottom for each template.
    std::vector<std::string> vars_;
    int range_depth_ = 0;
    int nesting_ = 0;
    // An empty string means no failure so far, so a message passed to fail() must not be empty.
    std::string err_;
    int err_line_ = 0;
};

}  // namespace

// The whole text is lexed before parsing starts, so a lexical error near the end is reported ahead
// of a grammar error near the beginning. Both use the same message layout.
Result<std::vector<std::unique_ptr<Template>>> ParseText(std::string_view file_name, int file_index,
                                                         std::string_view text,
                                                         const FindFunc& find_func) {
    std::vector<Token> toks;
    std::string err;
    int err_line = 0;
    Lexer lexer(text);
    if (!lexer.Run(toks, err, err_line)) {
        return Error::Of(ErrParse, "template: " + std::string(file_name) + ":" +
                                       std::to_string(err_line) + ": " + err);
    }
    Parser parser(file_name, file_index, std::move(toks), find_func);
    return parser.Run();
}

// A body without nodes counts as empty, as does one with nothing but white space. Comments and
// definitions leave no nodes, so a file made up of definitions separated by blank lines is empty
// too, while a single action of another kind makes it non-empty.
bool IsEmptyBody(const NodeList& body) {
    for (const auto& n : body) {
        if (n->kind != Node::Kind::kText) return false;
        for (char c : n->text) {
            if (!isSpace(c)) return false;
        }
    }
    return true;
}

}  // namespace platform::htmltemplate::detail
