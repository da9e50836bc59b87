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

namespace tessaril::driver {

struct Context;

// Needs ctx.workers. Returns the exit status, 0, at the end of input.
int runMessageLoop(Context& ctx, int inFd = 0);

}  // namespace tessaril::driver
