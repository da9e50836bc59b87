/*
 * Writes JSON string contents and rewrites already-written ones. appendEscapedRun copies each
 * stretch of bytes that needs no escape in one append, finding it eight bytes at a time, and
 * escapes the byte that ends the stretch. appendRewritten decodes a string's escapes into plain
 * characters and sends them back through appendEscapedRun, so every escape it can decode comes out
 * in the one form appendEscaped gives. appendString repairs ill-formed UTF-8 before escaping. No
 * state is kept between calls.
 */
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
  // Subtracting 0x20 from each byte borrows into the high bit only of bytes below 0x20, and & ~w
  // drops bytes whose own high bit was set. The two xors below turn a '"' or '\' byte into zero,
  // so the same test with 1 finds it.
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

void appendEscapedRun(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    // The word test only ends the fast scan; the byte loop below decides exactly which byte stops
    // the run, so a word flagged early costs speed, never output. memcpy reads the word without
    // needing alignment.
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
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" at written[at], or -1.
long unitAt(std::string_view written, std::size_t at) {
  if (at + 6 > written.size() || written[at] != '\\' ||
      written[at + 1] != 'u') {
    return -1;
  }
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hexValue(written[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool appendRewritten(std::string& out, std::string_view written) {
  // Decoded characters gather here and are escaped in bulk, so a decoded '"' or control character
  // is escaped again on the way out.
  std::string plain;  // the characters since the last escape kept as is
  std::size_t i = 0;
  while (i < written.size()) {
    const char c = written[i];
    // A raw control byte cannot stand inside a JSON string.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      plain.push_back(c);
      ++i;
      continue;
    }
    // A backslash with nothing after it ends no escape.
    if (i + 1 >= written.size()) return false;
    const char e = written[i + 1];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      default:
        break;
    }
    if (simple != 0) {
      plain.push_back(simple);
      i += 2;
      continue;
    }
    // -1 here means an unknown escape letter or a bad hex digit.
    const long unit = unitAt(written, i);
    if (unit < 0) return false;
    const long next = unitAt(written, i + 6);
    if (isHigh(unit) && isLow(next)) {
      appendUtf8(plain, 0x10000 +
                            ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (static_cast<char32_t>(next) - 0xDC00));
      i += 12;
    } else if (isHigh(unit) || isLow(unit)) {
      // Escape the characters gathered so far, then the half as written.
      appendEscapedRun(out, plain);
      plain.clear();
      out.append(written.substr(i, 6));
      i += 6;
    } else {
      appendUtf8(plain, static_cast<char32_t>(unit));
      i += 6;
    }
  }
  // Writes whatever follows the last kept half, or the whole string if there was none.
  appendEscapedRun(out, plain);
  return true;
}

void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscapedRun(out, s);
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
