#include "text/oneline.h"

#include <cstdio>

namespace tessaril::text {
namespace {

// The length of the control character at text[i], 0 when there is none.
std::size_t controlAt(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7f) return 1;
  if (i + 1 >= text.size()) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return 2;
  if (b == 0xE2 && b1 == 0x80 && i + 2 < text.size()) {
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b2 == 0xA8 || b2 == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && controlAt(text, first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  std::string out(text.substr(0, first));
  for (std::size_t i = first; i < text.size();) {
    const std::size_t length = controlAt(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    char shown[8];
    if (b == '\n') {
      out.append("\\n");
    } else if (b == '\r') {
      out.append("\\r");
    } else if (b == '\t') {
      out.append("\\t");
    } else if (length == 1) {
      std::snprintf(shown, sizeof shown, "\\x%02x", b);
      out.append(shown);
    } else if (length == 2) {
      std::snprintf(shown, sizeof shown, "\\u%04x",
                    static_cast<unsigned>(text[i + 1]) & 0xFF);
      out.append(shown);
    } else {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028"
                                                                 : "\\u2029");
    }
    i += length;
  }
  return out;
}

}  // namespace tessaril::text
