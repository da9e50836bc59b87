// The connectivity check behind --check: resolves the endpoint, asks the
// server once for its tools, says in one line what came back. Runs on the
// main thread; reads nothing from standard input.
#pragma once

namespace tessaril::driver {

struct Context;

// Returns the exit status: 0 when a tools list came back, else 1.
int runCheck(Context& ctx);

}  // namespace tessaril::driver
