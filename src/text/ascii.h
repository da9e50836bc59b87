// ASCII as protocols mean it: case in header names and system messages
// (never the user's text), and what a header line may carry. Pure; any
// thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::text {

inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A value that can go into a header line as it stands: no control
// character that would end the line early or smuggle in another one.
inline bool fitsHeaderLine(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// Visible ASCII alone, no space: what a bearer token may hold, and what
// can be found again wherever it was echoed.
inline bool isVisibleAscii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return true;
}

}  // namespace tessaril::text
