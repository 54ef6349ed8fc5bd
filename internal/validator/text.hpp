#pragma once
// Text that the database cannot store is the client's error, refused at the
// door: PostgreSQL text holds neither NUL bytes nor invalid UTF-8.
#include <string_view>

namespace validator {

inline constexpr std::string_view kMsgNul = "must not contain NUL characters";
inline constexpr std::string_view kMsgUTF8 = "must be valid UTF-8";

// The field message for `value` (kMsgNul or kMsgUTF8), or an empty view when
// the text can be stored. NUL is reported first.
[[nodiscard]] std::string_view TextFault(std::string_view value) noexcept;

}  // namespace validator
