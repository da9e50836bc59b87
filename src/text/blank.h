// Which lines are blank, and which characters are white space, as Unicode
// has it. Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace tessaril::text {

// Unicode White_Space.
bool isWhiteSpace(char32_t c);

// True when `line` is empty or holds only white space characters (Unicode
// White_Space), where a character is a grapheme cluster judged by its first
// code point: " \u0301" is blank, but "\t\u0301" is not because nothing
// attaches to a control, and neither is a leading combining mark. `line` must
// be valid UTF-8; it stops at the first byte that proves the line non-blank.
bool isBlank(std::string_view line);

}  // namespace tessaril::text
