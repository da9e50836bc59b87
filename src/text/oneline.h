// Diagnostics are one line each, and show what they quote rather than let
// it act on the terminal. Pure; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::text {

// `text`, valid UTF-8, with every control character written out: "\n",
// "\r", "\t", "\x1b" for the other C0 controls and DEL, "\u009b" for the
// C1 controls, and the line and paragraph separators U+2028 and U+2029 as
// "\u2028" and "\u2029". Text without them comes back as it is.
std::string oneLine(std::string_view text);

}  // namespace tessaril::text
