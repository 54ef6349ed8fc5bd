#pragma once
// URL pieces the handlers need: query and form values, path decoding,
// escaping and cleaning.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::http {

inline constexpr ErrorKind ErrInvalidEscape{"invalid URL escape"};
inline constexpr ErrorKind ErrInvalidSemicolon{"invalid semicolon separator in query"};

// Decoded key/value pairs in the order they were given; a key may repeat.
class Values {
  public:
    using Item = std::pair<std::string, std::string>;

    // First value for `key`, or empty.
    [[nodiscard]] std::string_view Get(std::string_view key) const;
    [[nodiscard]] bool Has(std::string_view key) const;
    [[nodiscard]] std::vector<std::string_view> All(std::string_view key) const;
    void Add(std::string key, std::string value) {
        items_.emplace_back(std::move(key), std::move(value));
    }
    // Replaces every value of `key` with `value`.
    void Set(std::string_view key, std::string_view value);
    void Del(std::string_view key);

    [[nodiscard]] const std::vector<Item>& Items() const { return items_; }
    [[nodiscard]] bool Empty() const { return items_.empty(); }
    [[nodiscard]] size_t Size() const { return items_.size(); }

    // "a=1&b=x+y": keys sorted (values of one key keep their order), escaped
    // for a query string.
    [[nodiscard]] std::string Encode() const;

  private:
    std::vector<Item> items_;
};

// Parses "a=1&b=2" ('+' is a space, percent escapes decoded). A bad escape or a
// ';' separator fails the whole parse.
[[nodiscard]] Result<Values> ParseQuery(std::string_view raw_query);
// Like ParseQuery, but silently drops the pairs that do not parse, as reading
// the query of a request does.
[[nodiscard]] Values QueryValues(std::string_view raw_query);
// An application/x-www-form-urlencoded body; the rules of ParseQuery.
[[nodiscard]] Result<Values> ParseForm(std::string_view body);

// Decodes percent escapes of a URL path ('+' stays '+').
[[nodiscard]] Result<std::string> PercentDecodePath(std::string_view raw_path);
// Escapes a decoded path for use in a URL (keeps '/' and the sub-delimiters a
// path may hold).
[[nodiscard]] std::string EscapePath(std::string_view path);
// Escapes text for a query value (' ' becomes '+').
[[nodiscard]] std::string QueryEscape(std::string_view text);

// The rooted form of `path` without "." and ".." segments or doubled
// slashes; a trailing slash is kept. "" becomes "/".
[[nodiscard]] std::string CleanPath(std::string_view path);
// True when CleanPath would return `path` unchanged (no allocation).
[[nodiscard]] bool IsCleanPath(std::string_view path);

}  // namespace platform::http
