#pragma once
// The functions that page and fragment templates may call beside the
// engine's own.
#include <span>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/value.hpp"

namespace web {

// "dict": key, value, key, value … into a mapping; a key that is not text is
// stored under its ordinary text form, and a later pair replaces an earlier.
platform::Result<platform::htmltemplate::Value> dict(
    std::span<const platform::htmltemplate::Value> args);

// "partyColor": the colour of a one-letter parliamentary party code, grey
// for any other text.
std::string_view partyColor(std::string_view code);

}  // namespace web
