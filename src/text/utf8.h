// UTF-8 as the bridge checks and repairs it: every relayed line is
// validated (and repaired when needed) before it is written. Pure
// functions; any thread may call them. The one that takes a string
// modifies only that string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Replaces every ill-formed sequence in `bytes` by U+FFFD, one U+FFFD per
// maximal subpart (as common decoders do): "\xF0\x9F\x98" then "A" gives
// U+FFFD "A", "\xC0\xAF" gives two U+FFFD. Valid input is neither modified
// nor copied, so the check costs one pass and no allocation.
void repairUtf8(std::string& bytes);

// Appends `bytes` to `out`, repaired as repairUtf8 does.
void appendRepaired(std::string& out, std::string_view bytes);

// One step of decoding. When `valid` is false, `length` is the maximal
// subpart to replace by a single U+FFFD (at least one byte).
struct Unit {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// Decodes the sequence at the start of p[0..n); requires n >= 1.
Unit decode(const unsigned char* p, std::size_t n);

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace tessaril::text
