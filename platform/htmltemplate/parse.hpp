#pragma once
// Template text to parse trees (private to this library).
#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/ast.hpp"

namespace platform::htmltemplate::detail {

// Parses one file. The first template is the file's top level, named
// `file_name`; the others are its {{define}}s and {{block}}s in order.
// `find_func` says what an identifier names as a function (kind kNone: none).
using FindFunc = std::function<Callee(std::string_view)>;
Result<std::vector<std::unique_ptr<Template>>> ParseText(std::string_view file_name, int file_index,
                                                         std::string_view text,
                                                         const FindFunc& find_func);

// True when the body holds nothing but whitespace text.
bool IsEmptyBody(const NodeList& body);

}  // namespace platform::htmltemplate::detail
