#pragma once
// Field checks of one input: one message per field key, the first one wins.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace validator {

// A compiled regular expression with Go's default semantics for our purposes:
// "^" and "$" anchor the whole text, never a line.
class Regex {
  public:
    explicit Regex(std::string_view pattern);
    [[nodiscard]] const std::string& Pattern() const { return pattern_; }

  private:
    friend bool Matches(std::string_view value, const Regex& rx);
    struct Impl;
    std::string pattern_;
    std::shared_ptr<const Impl> impl_;
};

// The e-mail address pattern, compiled once at start.
extern const Regex EmailRX;

struct Validator {
    // Ordered by key, so the JSON form lists keys as a sorted map does.
    std::map<std::string, std::string, std::less<>> Errors;

    [[nodiscard]] bool Valid() const { return Errors.empty(); }
    void AddError(std::string_view key, std::string_view message);
    void Check(bool ok, std::string_view key, std::string_view message) {
        if (!ok) AddError(key, message);
    }
    // The text rule every stored text obeys (TextFault of text.hpp).
    void CheckText(std::string_view key, std::string_view value);
};

inline Validator New() { return {}; }

// True when value equals one element of list exactly (byte for byte).
template <class List>
[[nodiscard]] bool In(std::string_view value, const List& list) {
    for (const auto& item : list) {
        if (std::string_view(item) == value) return true;
    }
    return false;
}

// True when the expression matches somewhere in value.
[[nodiscard]] bool Matches(std::string_view value, const Regex& rx);

}  // namespace validator
