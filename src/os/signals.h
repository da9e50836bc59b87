// The signals that ask a process to end (SIGTERM, SIGINT, SIGHUP), taken
// by one thread that waits for them, rather than by a handler that could
// run on any thread at any point. Same calls on macOS and Linux.
#pragma once

namespace tessaril::os {

// Blocks the three signals for the calling thread and every thread it
// starts from now on. Must run before the process starts any thread.
void holdTerminationSignals();

// Waits until one of them arrives, and gives its number. Needs
// holdTerminationSignals first.
int awaitTerminationSignal();

}  // namespace tessaril::os
