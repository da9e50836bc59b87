#include "text/utf8.h"

#include <cstdint>
#include <cstring>

#include "text/words.h"

namespace tessaril::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Offset of the first ill-formed sequence at or after `from`, or `n`.
size_t findIllFormed(const unsigned char* p, size_t n, size_t from) {
  size_t i = from;
  while (i < n) {
    if (p[i] < 0x80) {
      while (i + 8 <= n && (load64(p + i) & kHighBits) == 0) i += 8;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    const Unit unit = decode(p + i, n - i);
    if (!unit.valid) return i;
    i += unit.length;
  }
  return n;
}

// Appends p[0..n) to `out` with each maximal ill-formed subpart replaced,
// copying the well-formed runs between them whole.
void appendRepairedBytes(std::string& out, const unsigned char* p, size_t n) {
  size_t done = 0;
  size_t bad = findIllFormed(p, n, 0);
  while (bad < n) {
    out.append(reinterpret_cast<const char*>(p) + done, bad - done);
    out.append(kReplacement);
    done = bad + decode(p + bad, n - bad).length;
    bad = findIllFormed(p, n, done);
  }
  out.append(reinterpret_cast<const char*>(p) + done, n - done);
}

}  // namespace

// Follows the table of well-formed byte sequences: the allowed range of the
// second byte depends on the first, which rules out overlong forms,
// surrogates and code points above U+10FFFF. Requires n >= 1.
Unit decode(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return {0, 1, false};
  if (b0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return {0, 1, false};
    return {char32_t(b0 & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2, true};
  }
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (n < 2 || p[1] < low || p[1] > high) return {0, 1, false};
  if (n < 3 || !isContinuation(p[2])) return {0, 2, false};
  if (b0 < 0xF0) {
    return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 |
                char32_t(p[2] & 0x3F),
            3, true};
  }
  if (n < 4 || !isContinuation(p[3])) return {0, 3, false};
  return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
              char32_t(p[2] & 0x3F) << 6 | char32_t(p[3] & 0x3F),
          4, true};
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return findIllFormed(p, bytes.size(), 0) == bytes.size();
}

void repairUtf8(std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t bad = findIllFormed(p, n, 0);
  if (bad == n) return;
  std::string out;
  // Each replacement may turn one byte into three; leave room for a few.
  out.reserve(n + 16);
  out.append(bytes, 0, bad);
  appendRepairedBytes(out, p + bad, n - bad);
  bytes.swap(out);
}
void appendRepaired(std::string& out, std::string_view bytes) {
  appendRepairedBytes(out, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size());
}

}  // namespace tessaril::text
