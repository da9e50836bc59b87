// The message loop: the bridge's normal mode. Reads standard input line by
// line on the calling (main) thread and relays ordinary lines concurrently:
// each starts its exchange and the loop reads on, while answers are settled
// on the HTTP session's thread or, when large, on the context's work queue.
// An "initialize" line is relayed alone once every earlier relay has ended.
// At the end of input it waits for all relays and ends the MCP session with
// a DELETE. Runs once per context.
#pragma once

#include <memory>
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
  // Left uninitialised: only the pages that input reaches are touched.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// Needs ctx.workers. Returns the exit status, 0, at the end of input.
int runMessageLoop(Context& ctx, int inFd = 0);

}  // namespace tessaril::driver
