// The bridge's two output channels. writeLine puts one JSON-RPC message on
// standard output, whole, under the context's lock, so that lines of
// concurrent relays never mix; log puts one diagnostic line on standard
// error without any lock. Both write straight to the descriptors, unbuffered:
// the line is out when the call returns. Callable from any thread, but never
// call writeLine while holding the context's lock (it is not re-entrant).
#pragma once

#include <string_view>

namespace tessaril::driver {
struct Context;
}

namespace tessaril::output {

// Writes `line` and one line feed. A failed write (the reader went away) is
// not reported: the line is lost and the lock is released all the same.
void writeLine(driver::Context& ctx, std::string_view line);

// Writes "tessaril-mcp: {message}" and one line feed.
void log(driver::Context& ctx, std::string_view message);

// Writes all of `parts` to `fd`, however many writes the kernel needs;
// false when a write fails for a reason other than an interruption.
bool writeAll(int fd, std::string_view first, std::string_view second = {});

}  // namespace tessaril::output
