#include "platform/json/tokens.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <memory>

#include "platform/json/errors.hpp"
#include "platform/json/utf8.hpp"

namespace platform::json {

const ErrorKind ErrSyntax{"json: syntax error"};
const ErrorKind ErrUnexpectedEnd{"unexpected end of JSON input"};
const ErrorKind ErrEmpty{"json: empty input"};
const ErrorKind ErrType{"json: wrong type"};
const ErrorKind ErrUnknownField{"json: unknown field"};

namespace detail {
namespace {

using boost::json::error_code;

// Token offsets are 32 bits wide; see Builder::offset.
constexpr size_t kMaxInput = UINT32_MAX / 3;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the token list from the parser's events.
class Builder {
  public:
    static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

    TokenStream* out = nullptr;
    bool checked_utf8 = false;  // the parser refuses invalid UTF-8 itself

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return open(TokenKind::kObject); }
    bool on_object_end(size_t, error_code&) { return close(); }
    bool on_array_begin(error_code&) { return open(TokenKind::kArray); }
    bool on_array_end(size_t, error_code&) { return close(); }
    bool on_key_part(boost::json::string_view s, size_t, error_code&) { return part(s); }
    bool on_key(boost::json::string_view s, size_t, error_code&) { return text(s); }
    bool on_string_part(boost::json::string_view s, size_t, error_code&) { return part(s); }
    bool on_string(boost::json::string_view s, size_t, error_code&) { return text(s); }
    bool on_number_part(boost::json::string_view s, error_code&) { return part(s); }
    bool on_int64(int64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_uint64(uint64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_double(double, boost::json::string_view s, error_code&) { return number(s); }
    bool on_bool(bool b, error_code&) { return scalar(b ? TokenKind::kTrue : TokenKind::kFalse); }
    bool on_null(error_code&) { return scalar(TokenKind::kNull); }
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }

  private:
    std::vector<uint32_t> open_;  // indices of unclosed containers
    bool in_parts_ = false;       // pieces of the current text are in the arena
    size_t parts_start_ = 0;

    uint32_t nextIndex() const { return static_cast<uint32_t>(out->tokens.size() + 1); }
    // Fits: Scan takes no input beyond kMaxInput, and the arena holds at
    // most three bytes per input byte (U+FFFD for one invalid byte).
    static uint32_t offset(size_t n) { return static_cast<uint32_t>(n); }

    bool open(TokenKind kind) {
        open_.push_back(static_cast<uint32_t>(out->tokens.size()));
        out->tokens.push_back({kind, false, 0, 0, 0});
        return true;
    }
    bool close() {
        out->tokens[open_.back()].next = static_cast<uint32_t>(out->tokens.size());
        open_.pop_back();
        return true;
    }
    bool scalar(TokenKind kind) {
        out->tokens.push_back({kind, false, nextIndex(), 0, 0});
        return true;
    }
    bool part(boost::json::string_view s) {
        if (!in_parts_) {
            in_parts_ = true;
            parts_start_ = out->arena.size();
        }
        out->arena.append(s.data(), s.size());
        return true;
    }
    // Where `s` lies in the input, if it does.
    bool inInput(boost::json::string_view s, size_t& pos) const {
        const char* base = out->input.data();
        if (s.data() < base || s.data() + s.size() > base + out->input.size()) return false;
        pos = static_cast<size_t>(s.data() - base);
        return true;
    }
    bool number(boost::json::string_view s) {
        size_t pos = 0;
        if (!in_parts_ && inInput(s, pos)) {
            out->tokens.push_back(
                {TokenKind::kNumber, false, nextIndex(), offset(pos), offset(s.size())});
            return true;
        }
        part(s);
        return finishArena(TokenKind::kNumber);
    }
    bool text(boost::json::string_view s) {
        size_t pos = 0;
        if (!in_parts_ && inInput(s, pos) && (checked_utf8 || validUTF8(s))) {
            out->tokens.push_back(
                {TokenKind::kString, false, nextIndex(), offset(pos), offset(s.size())});
            return true;
        }
        part(s);
        if (!checked_utf8) replaceInvalidUTF8(parts_start_);
        return finishArena(TokenKind::kString);
    }
    bool finishArena(TokenKind kind) {
        out->tokens.push_back({kind, true, nextIndex(), offset(parts_start_),
                               offset(out->arena.size() - parts_start_)});
        in_parts_ = false;
        return true;
    }

    static size_t runeLength(std::string_view s);
    static bool validUTF8(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            size_t n = runeLength(s.substr(i));
            if (n == 0) return false;
            i += n;
        }
        return true;
    }
    // Invalid UTF-8 in strings reads as U+FFFD, one per offending byte.
    void replaceInvalidUTF8(size_t start) {
        std::string_view s = std::string_view(out->arena).substr(start);
        if (validUTF8(s)) return;
        std::string fixed;
        for (size_t i = 0; i < s.size();) {
            size_t n = runeLength(s.substr(i));
            if (n == 0) {
                fixed.append("\xEF\xBF\xBD");
                ++i;
            } else {
                fixed.append(s.substr(i, n));
                i += n;
            }
        }
        out->arena.resize(start);
        out->arena.append(fixed);
    }
};

// Length of the valid UTF-8 sequence at the front of `s`, 0 if there is none.
size_t Builder::runeLength(std::string_view s) {
    if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
    char32_t cp;
    return DecodeRune(s, cp);
}

Error decodeError(const ErrorKind& kind, std::string message, int64_t offset) {
    auto detail = std::make_shared<DecodeDetail>();
    detail->offset = offset;
    return Error::WithDetail(std::move(message), std::move(detail), &kind);
}

std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(c);
        return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
    }
    return std::string("'") + c + "'";
}

// The parser blames a malformed literal ("trux") at its first byte; the byte
// that actually breaks it is the first one that departs from the word.
size_t offendingByte(std::string_view input, size_t at) {
    if (at >= input.size()) return at;
    std::string_view word;
    switch (input[at]) {
        case 't':
            word = "true";
            break;
        case 'f':
            word = "false";
            break;
        case 'n':
            word = "null";
            break;
        default:
            return at;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (at + i >= input.size() || input[at + i] != word[i]) return at + i;
    }
    return at;
}

size_t skipString(std::string_view s, size_t i) {  // i at the opening quote
    for (++i; s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
    }
    return i + 1;
}

size_t skipScalar(std::string_view s, size_t i) {
    if (s[i] == '"') return skipString(s, i);
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
    return i;
}

size_t skipValue(std::string_view s, size_t i) {
    if (s[i] != '{' && s[i] != '[') return skipScalar(s, i);
    size_t depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '"') {
            i = skipString(s, i) - 1;
        } else if (s[i] == '{' || s[i] == '[') {
            ++depth;
        } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return i;
}

// One pass of the parser over `input`; `strict_utf8` lets it refuse invalid
// UTF-8 instead of handing it on for replacement.
size_t scanOnce(std::string_view input, TokenStream& out, bool strict_utf8, size_t max_depth,
                error_code& ec) {
    out.input = input;
    out.tokens.clear();
    out.arena.clear();
    // About one token per 16 bytes in typical answers; reserving spares the
    // copies of a growing list (untouched pages cost nothing).
    out.tokens.reserve(input.size() / 12 + 8);
    boost::json::parse_options options;
    options.max_depth = max_depth;
    options.allow_invalid_utf8 = !strict_utf8;
    boost::json::basic_parser<Builder> parser(options);
    parser.handler().out = &out;
    parser.handler().checked_utf8 = strict_utf8;
    return parser.write_some(false, input.data(), input.size(), ec);
}

}  // namespace

Result<size_t> Scan(std::string_view input, TokenStream& out, size_t max_depth) {
    if (input.size() > kMaxInput) {
        out.input = input;
        out.tokens.clear();
        out.arena.clear();
        return Error("json: input too large");
    }
    // Most input is valid UTF-8, which the parser checks faster than we
    // can; only input it refuses gets the second pass, which replaces what
    // is invalid (or finds the real fault).
    error_code ec;
    size_t n = scanOnce(input, out, true, max_depth, ec);
    if (ec) n = scanOnce(input, out, false, max_depth, ec);
    if (!ec) {
        while (n > 0 && isSpace(input[n - 1])) --n;
        return n;
    }
    if (ec == boost::json::error::incomplete) {
        bool blank = true;
        for (char c : input) blank = blank && isSpace(c);
        if (blank) return decodeError(ErrEmpty, "json: empty input", 0);
        return decodeError(ErrUnexpectedEnd, "unexpected end of JSON input",
                           static_cast<int64_t>(input.size()));
    }
    n = offendingByte(input, n);
    std::string message = "invalid character ";
    if (n < input.size()) {
        message += quoteChar(input[n]);
    } else {
        message = "invalid JSON";
    }
    if (ec == boost::json::error::too_deep) message = "exceeded max depth";
    // Exponents beyond any float's range are refused outright rather than
    // read as infinity or zero.
    if (ec == boost::json::error::exponent_overflow) message = "number exponent too large";
    return decodeError(ErrSyntax, message, static_cast<int64_t>(n + 1));
}

struct PieceScan::Parser {
    explicit Parser(const boost::json::parse_options& options) : parser(options) {}
    boost::json::basic_parser<Builder> parser;
};

PieceScan::PieceScan(std::string& text, TokenStream& out, size_t max_depth)
    : text_(text), out_(out), max_depth_(max_depth) {
    out_.tokens.clear();
    out_.arena.clear();
    boost::json::parse_options options;
    options.max_depth = max_depth;
    parser_ = std::make_unique<Parser>(options);
    parser_->parser.handler().out = &out_;
    parser_->parser.handler().checked_utf8 = true;
}

PieceScan::~PieceScan() = default;

void PieceScan::Append(std::string_view piece) {
    const size_t old = text_.size();
    text_.append(piece);
    if (text_.size() > kMaxInput) failed_ = true;  // Finish reports it
    if (failed_ || done_) return;
    // Offsets of texts are taken against the whole text, wherever it lives now.
    out_.input = text_;
    if (out_.tokens.capacity() == 0) out_.tokens.reserve(text_.capacity() / 12 + 8);
    error_code ec;
    size_t n = parser_->parser.write_some(true, text_.data() + old, piece.size(), ec);
    if (ec) {
        failed_ = true;
        return;
    }
    consumed_ = old + n;
    done_ = parser_->parser.done();
}

Result<size_t> PieceScan::Finish() {
    out_.input = text_;
    if (!failed_ && !done_) {
        error_code ec;
        parser_->parser.write_some(false, nullptr, 0, ec);
        failed_ = static_cast<bool>(ec);
    }
    if (failed_) return Scan(text_, out_, max_depth_);
    size_t n = consumed_;
    while (n > 0 && isSpace(text_[n - 1])) --n;
    return n;
}

std::pair<size_t, size_t> Locate(std::string_view s, size_t index) {
    size_t i = 0;
    for (size_t seen = 0;; ++i) {
        char c = s[i];
        if (isSpace(c) || c == ',' || c == ':' || c == '}' || c == ']') continue;
        if (seen++ == index) return {i, skipValue(s, i)};
        if (c != '{' && c != '[') i = skipScalar(s, i) - 1;
    }
}

}  // namespace detail
}  // namespace platform::json
