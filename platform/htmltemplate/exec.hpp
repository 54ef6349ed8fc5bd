#pragma once
// Runs an escaped (or, in text mode, linked) template (private to this library).
#include <string>
#include <vector>

#include "platform/htmltemplate/ast.hpp"
#include "platform/htmltemplate/template.hpp"

namespace platform::htmltemplate::detail {

struct ExecEnv {
    const FuncMap& funcs;
    const FuncMap* bound;  // this execution's own functions, looked up first; may be null
    const std::vector<std::string>& files;
    uint64_t max_steps;
};

Status Run(const ExecEnv& env, const Template& t, const Value& data, Sink& sink);

}  // namespace platform::htmltemplate::detail
