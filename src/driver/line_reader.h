// Standard input as lines, read by the message loop between exchanges.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "json/padded.h"

namespace tessaril::driver {

// Splits a byte stream into lines: a line feed or CR LF ends a line, a last
// line without one still counts, there is no length limit, and ill-formed
// UTF-8 becomes U+FFFD.
class LineReader {
 public:
  explicit LineReader(int fd);
  int fd() const { return fd_; }

  // Reads once; blocks when nothing has come yet. False at the end of
  // input or after a read error, and when input that is non-blocking has
  // nothing yet.
  bool readSome();
  bool ended() const { return ended_; }

  // A whole line from what has been read, if there is one; at the end of
  // input the last line too.
  std::optional<json::Padded> take();

 private:
  int fd_;
  // Left uninitialised: only the pages that input reaches are touched.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::string partial_;  // the start of a line the buffer held no end of
};

}  // namespace tessaril::driver
