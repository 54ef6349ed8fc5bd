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

// Buffers reused from one action to the next, so that a warm execution
// escapes without allocating.
struct EscapeScratch {
    std::string text;  // a value's text form
    std::string a, b;  // between escapers of a chain
};

// Writes `v` through the escapers (in order) onto `out`.
void ApplyEscapers(const Value& v, const std::vector<Esc>& escapers, std::string& out,
                   EscapeScratch& scratch);

// Single escapers on text, as the built-in functions html, js and urlquery use them.
void EscapeHTML(std::string_view s, std::string& out);
void EscapeJSString(std::string_view s, std::string& out);
void EscapeURLQuery(std::string_view s, std::string& out);

}  // namespace platform::htmltemplate::detail
