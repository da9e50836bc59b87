#include "output/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tessaril::output {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points that join the preceding character in a grapheme cluster
// (grapheme Extend, SpacingMark and ZWJ). Approximated from general
// categories Mn, Me and Mc plus a few extras rather than the full grapheme
// property data, which is close enough to tell whether a line is blank.
// Regenerate with scripts/gen-unicode-tables.py.
// Begin generated table.
// Unicode 14.0.0, 302 ranges.
// clang-format off
constexpr CodePointRange kAttachingRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A},
    {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x07FD, 0x07FD}, {0x0816, 0x0819},
    {0x081B, 0x0823}, {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0859, 0x085B},
    {0x0898, 0x089F}, {0x08CA, 0x08E1}, {0x08E3, 0x0903}, {0x093A, 0x093C},
    {0x093E, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983},
    {0x09BC, 0x09BC}, {0x09BE, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CD},
    {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x09FE, 0x09FE}, {0x0A01, 0x0A03},
    {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A83},
    {0x0ABC, 0x0ABC}, {0x0ABE, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD},
    {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFF}, {0x0B01, 0x0B03}, {0x0B3C, 0x0B3C},
    {0x0B3E, 0x0B44}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B55, 0x0B57},
    {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8},
    {0x0BCA, 0x0BCD}, {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04}, {0x0C3C, 0x0C3C},
    {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
    {0x0C62, 0x0C63}, {0x0C81, 0x0C83}, {0x0CBC, 0x0CBC}, {0x0CBE, 0x0CC4},
    {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6}, {0x0CE2, 0x0CE3},
    {0x0D00, 0x0D03}, {0x0D3B, 0x0D3C}, {0x0D3E, 0x0D44}, {0x0D46, 0x0D48},
    {0x0D4A, 0x0D4D}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63}, {0x0D81, 0x0D83},
    {0x0DCA, 0x0DCA}, {0x0DCF, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF},
    {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19},
    {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F3E, 0x0F3F},
    {0x0F71, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6}, {0x102B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060},
    {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074}, {0x1082, 0x108D},
    {0x108F, 0x108F}, {0x109A, 0x109D}, {0x135D, 0x135F}, {0x1712, 0x1715},
    {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17D3},
    {0x17DD, 0x17DD}, {0x180B, 0x180D}, {0x180F, 0x180F}, {0x1885, 0x1886},
    {0x18A9, 0x18A9}, {0x1920, 0x192B}, {0x1930, 0x193B}, {0x1A17, 0x1A1B},
    {0x1A55, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B04}, {0x1B34, 0x1B44}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B82},
    {0x1BA1, 0x1BAD}, {0x1BE6, 0x1BF3}, {0x1C24, 0x1C37}, {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF7, 0x1CF9},
    {0x1DC0, 0x1DFF}, {0x200C, 0x200D}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1},
    {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1},
    {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA823, 0xA827},
    {0xA82C, 0xA82C}, {0xA880, 0xA881}, {0xA8B4, 0xA8C5}, {0xA8E0, 0xA8F1},
    {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA953}, {0xA980, 0xA983},
    {0xA9B3, 0xA9C0}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43},
    {0xAA4C, 0xAA4D}, {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4},
    {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEB, 0xAAEF},
    {0xAAF5, 0xAAF6}, {0xABE3, 0xABEA}, {0xABEC, 0xABED}, {0xFB1E, 0xFB1E},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x101FD, 0x101FD},
    {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A01, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85},
    {0x11000, 0x11002}, {0x11038, 0x11046}, {0x11070, 0x11070},
    {0x11073, 0x11074}, {0x1107F, 0x11082}, {0x110B0, 0x110BA},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x11134},
    {0x11145, 0x11146}, {0x11173, 0x11173}, {0x11180, 0x11182},
    {0x111B3, 0x111C0}, {0x111C9, 0x111CC}, {0x111CE, 0x111CF},
    {0x1122C, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112EA},
    {0x11300, 0x11303}, {0x1133B, 0x1133C}, {0x1133E, 0x11344},
    {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11357, 0x11357},
    {0x11362, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11435, 0x11446}, {0x1145E, 0x1145E}, {0x114B0, 0x114C3},
    {0x115AF, 0x115B5}, {0x115B8, 0x115C0}, {0x115DC, 0x115DD},
    {0x11630, 0x11640}, {0x116AB, 0x116B7}, {0x1171D, 0x1172B},
    {0x1182C, 0x1183A}, {0x11930, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x1193E}, {0x11940, 0x11940}, {0x11942, 0x11943},
    {0x119D1, 0x119D7}, {0x119DA, 0x119E0}, {0x119E4, 0x119E4},
    {0x11A01, 0x11A0A}, {0x11A33, 0x11A39}, {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A47}, {0x11A51, 0x11A5B}, {0x11A8A, 0x11A99},
    {0x11C2F, 0x11C36}, {0x11C38, 0x11C3F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45}, {0x11D47, 0x11D47},
    {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D97},
    {0x11EF3, 0x11EF6}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36},
    {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87}, {0x16F8F, 0x16F92},
    {0x16FE4, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x1BC9D, 0x1BC9E},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D165, 0x1D169},
    {0x1D16D, 0x1D172}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36},
    {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84},
    {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
    {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
};
// clang-format on
// End generated table.

constexpr uint64_t kHighBits = 0x8080808080808080u;
constexpr uint64_t kEightSpaces = 0x2020202020202020u;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

uint64_t load64(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// One step of decoding. When `valid` is false, `length` is the maximal
// subpart to replace by a single U+FFFD (at least one byte).
struct Unit {
  char32_t codePoint;
  size_t length;
  bool valid;
};

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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
void appendRepaired(std::string& out, const unsigned char* p, size_t n) {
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

// Unicode White_Space, which is also general categories Zs, Zl and Zp plus
// the controls U+0009..U+000D and U+0085.
bool isWhiteSpace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// White space that grapheme segmentation treats as Control, CR or LF, after
// which a new cluster always begins.
bool isControlWhiteSpace(char32_t c) {
  return c <= 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool attachesToPrevious(char32_t c) {
  const auto* next = std::upper_bound(
      std::begin(kAttachingRanges), std::end(kAttachingRanges), c,
      [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return next != std::begin(kAttachingRanges) && c <= std::prev(next)->last;
}

// Length of the white space code point that ends p[0..n), or 0. Every byte
// that is not a continuation byte starts a decoding step, so a well-formed
// sequence found at the end is exactly what a forward decoder would see.
size_t trailingWhiteSpace(const unsigned char* p, size_t n) {
  for (size_t length = 1; length <= 3 && length <= n; ++length) {
    if (isContinuation(p[n - length])) continue;
    const Unit unit = decode(p + n - length, length);
    return unit.valid && unit.length == length && isWhiteSpace(unit.codePoint)
               ? length
               : 0;
  }
  return 0;
}

}  // namespace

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
  appendRepaired(out, p + bad, n - bad);
  bytes.swap(out);
}

bool isBlank(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  // Whether a combining mark here would join a white space character.
  bool attachable = false;
  size_t i = 0;
  while (i < n) {
    if (p[i] == ' ') {
      ++i;
      while (i + 8 <= n && load64(p + i) == kEightSpaces) i += 8;
      attachable = true;
      continue;
    }
    if (p[i] < 0x80 && !isWhiteSpace(p[i])) return false;
    const Unit unit = decode(p + i, n - i);
    if (!unit.valid) return false;
    if (isWhiteSpace(unit.codePoint)) {
      attachable = !isControlWhiteSpace(unit.codePoint);
    } else if (!attachable || !attachesToPrevious(unit.codePoint)) {
      return false;
    }
    i += unit.length;
  }
  return true;
}

std::string excerpt(std::string_view body, size_t limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t end = std::min(limit, body.size());
  size_t begin = 0;
  while (begin < end) {
    const Unit unit = decode(p + begin, end - begin);
    if (!unit.valid || !isWhiteSpace(unit.codePoint)) break;
    begin += unit.length;
  }
  // A non-white-space step starts at `begin`, so trimming from the end
  // cannot pass it.
  while (size_t length = trailingWhiteSpace(p + begin, end - begin)) {
    end -= length;
  }
  std::string out;
  out.reserve(end - begin);
  appendRepaired(out, p + begin, end - begin);
  return out;
}

std::string excerpt(std::string_view body, size_t limit,
                    std::string_view secret) {
  if (secret.empty()) return excerpt(body, limit);
  std::string head(body.substr(0, limit + secret.size()));
  static constexpr std::string_view kConcealed = "[token]";
  for (size_t at = head.find(secret); at != std::string::npos;
       at = head.find(secret, at + kConcealed.size())) {
    head.replace(at, secret.size(), kConcealed);
  }
  return excerpt(head, limit);
}

}  // namespace tessaril::output
