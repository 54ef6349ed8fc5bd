#pragma once
// Internal: one JSON value checked for syntax and flattened into tokens, so
// that binding can walk it, skip subtrees and report offsets without a DOM.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::json::detail {

enum class TokenKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

struct Token {
    TokenKind kind;
    bool in_arena;  // text lives in TokenStream::arena (unescaped), else in the input
    uint32_t next;  // index of the token after this value (skips a container's members)
    size_t pos;     // text offset: strings and numbers
    size_t len;
};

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
Result<size_t> Scan(std::string_view input, TokenStream& out);

// Byte range [begin, end) of token `index` of a value that Scan accepted.
std::pair<size_t, size_t> Locate(std::string_view input, size_t index);

}  // namespace platform::json::detail
