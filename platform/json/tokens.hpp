#pragma once
// Internal: one JSON value checked for syntax and flattened into tokens, so
// that binding can walk it, skip subtrees and report offsets without a DOM.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::json {

// The parser and every walk over the tokens recurse once per level of
// nesting, on whatever stack the caller runs (a request's coroutine has
// 256 KiB). Bodies and messages nest a few levels; deeper input is refused as
// a syntax error long before the stack could run out.
inline constexpr size_t kMaxDepth = 64;

}  // namespace platform::json

namespace platform::json::detail {

enum class TokenKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// 16 bytes: a 12 MB answer has about 750,000 of them. Offsets are 32 bits,
// so Scan refuses input of 4 GiB or more.
struct Token {
    TokenKind kind;
    bool in_arena;  // text lives in TokenStream::arena (unescaped), else in the input
    uint32_t next;  // index of the token after this value (skips a container's members)
    uint32_t pos;   // text offset: strings and numbers
    uint32_t len;
};
static_assert(sizeof(Token) == 16);

// Tokens in document order: a container token is followed by its members, an
// object's members as key (a string token) then value.
struct TokenStream {
    std::string_view input;
    std::vector<Token> tokens;
    std::string arena;

    [[nodiscard]] std::string_view Text(const Token& t) const {
        return (t.in_arena ? std::string_view(arena) : input).substr(t.pos, t.len);
    }
};

// Checks and tokenises the first JSON value of `input`; returns the offset just
// past it. Fails with ErrSyntax, ErrUnexpectedEnd or ErrEmpty.
Result<size_t> Scan(std::string_view input, TokenStream& out, size_t max_depth = kMaxDepth);

// Scan for text that arrives in pieces: each piece is appended to `text` and
// tokenised as it comes. Finish gives what Scan of the whole text would give.
class PieceScan {
  public:
    PieceScan(std::string& text, TokenStream& out, size_t max_depth = kMaxDepth);
    ~PieceScan();
    PieceScan(const PieceScan&) = delete;
    PieceScan& operator=(const PieceScan&) = delete;
    void Append(std::string_view piece);
    Result<size_t> Finish();

  private:
    struct Parser;
    std::string& text_;
    TokenStream& out_;
    std::unique_ptr<Parser> parser_;
    size_t max_depth_;
    size_t consumed_ = 0;
    bool failed_ = false;  // Finish scans the whole text again for the exact answer
    bool done_ = false;    // the value is complete; the rest is only kept
};

// Byte range [begin, end) of token `index` of a value that Scan accepted.
std::pair<size_t, size_t> Locate(std::string_view input, size_t index);

}  // namespace platform::json::detail
