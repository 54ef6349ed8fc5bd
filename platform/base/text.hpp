#pragma once
// Values written as text for people and documents: quoted texts the way
// Go's %q writes them, numbers in their shortest exact form.
#include <string>
#include <string_view>

namespace platform {

// `s` in double quotes: printable characters stay; quote, backslash and the
// C escapes (\a \b \f \n \r \t \v) get their backslash forms, other control
// characters \xNN (C1 controls \u00NN), and bytes of invalid UTF-8 \xNN. The
// result is always printable, whatever the input held.
std::string Quote(std::string_view s);

// The shortest text that reads back as `v`: plain decimals while the decimal
// exponent is at least -4 and below `exponent_from`, otherwise the exponent
// form with at least two digits ("1e+06", "2.5e-07"); "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v, int exponent_from);

}  // namespace platform
