// The message loop: the bridge's normal mode. The calling (main) thread
// reads standard input and carries exchanges in one event loop, relaying
// ordinary lines concurrently: each starts its exchange and the loop reads
// on. Answers are settled where their exchange ran (this thread, or another
// of the HTTP session's threads in a burst) or, when large, on the
// context's work queue. An "initialize" line is relayed alone once every
// earlier relay has ended, and nothing after it starts before its answer is
// out. At the end of input it waits for all relays and ends the MCP session
// with a DELETE. Runs once per context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json/padded.h"

namespace tessaril::driver {

struct Context;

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

// Needs ctx.workers. Returns the exit status, 0, at the end of input.
int runMessageLoop(Context& ctx, int inFd = 0);

}  // namespace tessaril::driver
