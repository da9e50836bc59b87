// Bytes that the JSON reader can parse where they lie: the reader looks up
// to kPadding bytes past the end of its input, so every buffer it reads
// keeps that much spare capacity. Holding the bytes in this type, rather
// than in a plain string, is what says that the room is there; a multi-MB
// body is then parsed without being copied first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::json {

inline constexpr std::size_t kPadding = 64;

// Deeper documents are refused by every reader: the walk is iterative, but
// a bound keeps hostile input from growing its stack without limit.
inline constexpr std::size_t kMaxDepth = 10000;

class Padded {
 public:
  Padded() = default;
  // Takes `bytes` over, growing its capacity only when it lacks the room.
  explicit Padded(std::string bytes) : bytes_(std::move(bytes)) { pad(); }

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Gives the bytes back, for whoever sends or stores them.
  std::string release() && { return std::move(bytes_); }

 private:
  void pad() {
    if (bytes_.capacity() - bytes_.size() < kPadding) {
      bytes_.reserve(bytes_.size() + kPadding);
    }
  }

  std::string bytes_;
};

}  // namespace tessaril::json
