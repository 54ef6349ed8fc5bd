#pragma once
// The contextual escaper (private to this library): follows the markup
// through each template, gives every action the escapers its context needs,
// strips comments from the text, and makes a copy of a called template for
// each context it is called in.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/ast.hpp"

namespace platform::htmltemplate::detail {

struct EscapeTables {
    // the parsed templates by name, never changed by escaping
    const std::map<std::string, std::unique_ptr<Template>, std::less<>>& parsed;
    // escaped copies by name (text context) or name + "$" + context
    std::map<std::string, std::unique_ptr<Template>, std::less<>>& escaped;
    const std::vector<std::string>& files;
};

// Makes tables.escaped[name] ready to execute. With `html` false only the
// template calls are linked. On failure the tables are as before.
Status EscapeTemplate(EscapeTables tables, const std::string& name, bool html);

}  // namespace platform::htmltemplate::detail
