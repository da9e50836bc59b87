// JSON strings as the bridge writes them: escaped only where JSON requires
// (so "/" is never escaped), with everything else copied as it stands.
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::json {

// Appends `text`, which must be valid UTF-8, as a JSON string.
void appendEscaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string. Ill-formed UTF-8 in it becomes U+FFFD,
// so what is written always parses.
void appendString(std::string& out, std::string_view text);

// Appends the contents of a JSON string as written (`written`: between its
// quotes, valid UTF-8) in the form appendEscaped gives it, except that an
// escaped surrogate without its other half ("\ud83d", what JavaScript
// writes for half an emoji) stays as written: it stands for no character,
// yet is valid JSON. False when `written` is no JSON string's contents.
bool appendRewritten(std::string& out, std::string_view written);

}  // namespace tessaril::json
