#include "text/excerpt.h"

#include <algorithm>

#include "text/blank.h"
#include "text/conceal.h"
#include "text/utf8.h"

namespace tessaril::text {
namespace {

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
  appendRepaired(out, body.substr(begin, end - begin));
  return out;
}

std::string excerpt(std::string_view body, size_t limit,
                    std::string_view secret) {
  if (secret.empty()) return excerpt(body, limit);
  // Room for the longest form of the secret that straddles the limit: each
  // of its characters escaped.
  std::string head(body.substr(0, limit + 2 * secret.size()));
  conceal(head, secret);
  return excerpt(head, limit);
}

}  // namespace tessaril::text
