// The end of a run that the agent asks for with a signal.
#pragma once

namespace tessaril::driver {

struct Context;

// From now on, SIGTERM, SIGINT and SIGHUP end the run cleanly: the MCP
// session is ended with a DELETE (given a second to answer: an agent's SDK
// sends SIGKILL two seconds after SIGTERM), what was handed to the output
// channels goes out, and the process exits with 128 + the signal's number.
// Must be called before the process starts any thread.
void endOnSignal(Context& ctx);

}  // namespace tessaril::driver
