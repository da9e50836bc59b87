// Byte-level checks and repairs of the UTF-8 text the relay passes through:
// every relayed line is validated (and repaired when needed) before it is
// written, and excerpts of message bodies go into diagnostics. All functions
// are pure and keep no state, so any thread may call them at any time; the
// one that takes a string modifies only that string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::output {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Replaces every ill-formed sequence in `bytes` by U+FFFD, one U+FFFD per
// maximal subpart (as common decoders do): "\xF0\x9F\x98" then "A" gives
// U+FFFD "A", "\xC0\xAF" gives two U+FFFD. Valid input is neither modified
// nor copied, so the check costs one pass and no allocation.
void repairUtf8(std::string& bytes);

// True when `line` is empty or holds only white space characters (Unicode
// White_Space), where a character is a grapheme cluster judged by its first
// code point: " \u0301" is blank, but "\t\u0301" is not because nothing
// attaches to a control, and neither is a leading combining mark. `line` must
// be valid UTF-8; it stops at the first byte that proves the line non-blank.
bool isBlank(std::string_view line);

// The first `limit` bytes of `body`, with ill-formed sequences (including a
// character cut at the limit) replaced by U+FFFD and white space trimmed at
// both ends. Always valid UTF-8; never reads past `limit` bytes of `body`.
std::string excerpt(std::string_view body, size_t limit);

// The same excerpt with every occurrence of `secret` replaced by "[token]"
// first, so that a server page that echoes the request's headers cannot put
// the token into a diagnostic; an occurrence that straddles the limit is
// replaced as well.
std::string excerpt(std::string_view body, size_t limit,
                    std::string_view secret);

}  // namespace tessaril::output
