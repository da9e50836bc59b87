#include "json/escape.h"

#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace tessaril::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes is a control character, '"' or '\'.
inline bool wordNeedsEscape(std::uint64_t w) {
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hasQuote = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t hasBackslash = (backslash - kOnes) & ~backslash & kHighs;
  return (below20 | hasQuote | hasBackslash) != 0;
}

inline bool byteNeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + j, 8);
      if (wordNeedsEscape(w)) break;
      j += 8;
    }
    while (j < n && !byteNeedsEscape(static_cast<unsigned char>(p[j]))) ++j;
    out.append(p + i, j - i);
    if (j == n) break;
    const auto c = static_cast<unsigned char>(p[j]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

void appendString(std::string& out, std::string_view text) {
  if (text::isValidUtf8(text)) {
    appendEscaped(out, text);
    return;
  }
  std::string repaired(text);
  text::repairUtf8(repaired);
  appendEscaped(out, repaired);
}

}  // namespace tessaril::json
