#pragma once
// The built-in functions (private to this library). "and" and "or" are
// evaluated by the executor, since they stop at the first decisive argument.
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/ast.hpp"
#include "platform/htmltemplate/value.hpp"

namespace platform::htmltemplate::detail {

// The built-in named `name` (kind kNone when there is none).
Callee FindBuiltin(std::string_view name);

// fmt.Sprint, Sprintln and Sprintf as Go defines them for these values.
std::string Sprint(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace platform::htmltemplate::detail
