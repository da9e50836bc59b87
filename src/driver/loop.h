// The message loop: the bridge's normal mode. Reads standard input line by
// line on the calling (main) thread, relays ordinary lines concurrently on
// the context's work queue, relays an "initialize" line alone once every
// earlier relay has ended, and at the end of input waits for all relays and
// ends the MCP session with a DELETE. Runs once per context.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaril::driver {

struct Context;

// Splits a byte stream into lines: a line feed or CR LF ends a line, a last
// line without one still counts, there is no length limit, and ill-formed
// UTF-8 becomes U+FFFD. Each line has room to be parsed in place.
class LineReader {
 public:
  explicit LineReader(int fd);
  // Nothing at the end of input or after a read error.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// Needs ctx.workers. Returns the exit status, 0, at the end of input.
int runMessageLoop(Context& ctx, int inFd = 0);

}  // namespace tessaril::driver
