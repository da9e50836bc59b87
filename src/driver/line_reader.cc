/*
 * Reads input in chunks of up to a mebibyte into one reused buffer and hands out lines from it,
 * gathering lines that span reads in partial_. readSome refills the buffer from the start, so
 * callers drain take until it returns nothing before reading again, or unread bytes are
 * overwritten.
 */
#include "driver/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/utf8.h"

namespace tessaril::driver {
namespace {

constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[kReadBytes]) {}

bool LineReader::readSome() {
  if (ended_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), kReadBytes);
    if (got < 0 && errno == EINTR) continue;
    // Input that arrived non-blocking has nothing yet; it has not ended.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // A read of zero bytes, or any error other than EINTR or EAGAIN, ends the input for good, and
    // later calls return false at once.
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<json::Padded> LineReader::take() {
  const char* from = buffer_.get() + begin_;
  const std::size_t left = end_ - begin_;
  const void* lf = std::memchr(from, '\n', left);
  std::string line;
  if (lf == nullptr) {
    // A line that crosses reads is gathered here; the buffer is reused.
    partial_.append(from, left);
    begin_ = end_;
    // Before the end, a line without a feed waits for more. At the end, the gathered remainder is
    // returned once as the last line.
    if (!ended_ || partial_.empty()) return std::nullopt;
    line = std::move(partial_);
    partial_.clear();
  } else {
    const auto take =
        static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    if (partial_.empty()) {
      line.reserve(take + json::kPadding);
      line.assign(from, take);
    } else {
      line = std::move(partial_);
      partial_.clear();
      line.append(from, take);
    }
    // The line feed is skipped as well. For example, "ab\ncd" gives take 2 and begin_ 3, and the
    // next take keeps "cd" in partial_.
    begin_ += take + 1;
    // A CR is dropped only before a feed; a last line without a feed keeps any trailing CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  text::repairUtf8(line);
  return json::Padded(std::move(line));
}

}  // namespace tessaril::driver
