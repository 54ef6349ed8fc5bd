#pragma once
// Escaping functions for each context (private to this library).
#include <string>
#include <string_view>
#include <vector>

#include "platform/htmltemplate/ast.hpp"
#include "platform/htmltemplate/value.hpp"

namespace platform::htmltemplate::detail {

// The marker that replaces a value unsafe where it lands.
inline constexpr std::string_view kUnsafe = "ZgotmplZ";

// Writes `v` through the escapers (in order) onto `out`; `scratch` is reused
// between calls to avoid allocations.
void ApplyEscapers(const Value& v, const std::vector<Esc>& escapers, std::string& out,
                   std::string& scratch);

// Single escapers on text, as the built-in functions html, js and urlquery use them.
void EscapeHTML(std::string_view s, std::string& out);
void EscapeJSString(std::string_view s, std::string& out);
void EscapeURLQuery(std::string_view s, std::string& out);

}  // namespace platform::htmltemplate::detail
