#pragma once
// The mailer's inner steps (private to it): the compiled-in templates and
// the rendering of one template file into the parts of a mail.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/mailer/mailer.hpp"
#include "platform/base/error.hpp"
#include "platform/htmltemplate/value.hpp"

namespace mailer::detail {

struct Rendered {
    std::string subject;
    std::string plain;
    std::string html;
};

// Parses `text` (the file `file`) and executes its three blocks with `data`;
// templates reach `public_url` through the function publicURL.
platform::Result<Rendered> Render(std::string_view file, std::string_view text,
                                  const platform::htmltemplate::Value& data,
                                  std::string_view public_url);

}  // namespace mailer::detail
