// Eight bytes at a time: the fast paths of the text scans.
#pragma once

#include <cstdint>
#include <cstring>

namespace tessaril::text {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace tessaril::text
