// How a run ends: by its own end (the end of input, the check's answer) or
// by a signal that the agent sends, whichever comes first. SIGTERM, SIGINT
// and SIGHUP are held from the first line of main on
// (os::holdTerminationSignals), so that one sent while the run is still
// being set up waits for the thread that takes it.
#pragma once

namespace tessaril::driver {

struct Context;

// From now on, the first of the three signals ends the run cleanly: the MCP
// session gets its DELETE (or the one under way already is waited for),
// and what was handed to the output channels goes out as far as the agent
// reads it, both within about a second (an agent's SDK sends SIGKILL two
// seconds after SIGTERM); then the process exits with 128 + the signal's
// number. Later signals change nothing.
void endOnSignal(Context& ctx);

// The run's own end: exits with `status` once the output is out, or with
// 128 + the signal if one was taken meanwhile, whose end is then under way
// and bounded.
[[noreturn]] void exitWith(Context& ctx, int status);

}  // namespace tessaril::driver
