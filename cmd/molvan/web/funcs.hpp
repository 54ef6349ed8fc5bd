#pragma once
// The functions that page and fragment templates may call beside the
// engine's own.
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/value.hpp"

namespace web {

// "dict": key, value, key, value … into a mapping; a key that is not text is
// stored under its ordinary text form, and a later pair replaces an earlier.
platform::Result<platform::htmltemplate::Value> dict(
    std::span<const platform::htmltemplate::Value> args);

// "static": "/static/<name>?v=<hash of the file's content>" for a file of
// `static_dir`; without the version when the file cannot be read.
std::string staticURL(const std::string& static_dir, std::string_view name);

}  // namespace web
