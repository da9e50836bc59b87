// The bridge's two output channels. writeLine puts one JSON-RPC message on
// standard output, log one diagnostic line on standard error; lines go out
// whole and in the order their writers took the context's lock, so lines of
// concurrent relays never mix. Both write straight to the descriptors,
// unbuffered: the line is out when the call returns, unless another thread
// is writing to the channel at that moment; then the line goes right after
// that thread's, written by it. The thread that reads standard input never
// waits for the reader of its output: what the channel cannot take at once
// is left to a worker. Callable from any thread, but never while holding
// the context's lock (it is not re-entrant).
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

// Returns once everything that waited for a worker has been written.
void drain(driver::Context& ctx);

// Writes all of `parts` to `fd`, however many writes the kernel needs;
// false when a write fails for a reason other than an interruption.
bool writeAll(int fd, std::string_view first, std::string_view second = {});

}  // namespace tessaril::output
