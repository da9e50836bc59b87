// The signals that ask a process to end (SIGTERM, SIGINT, SIGHUP), taken
// by one thread that waits for them, rather than by a handler that could
// run on any thread at any point. Same calls on macOS and Linux.
#pragma once

namespace tessaril::os {

// Blocks the three signals for the calling thread and every thread it
// starts from now on: one that arrives waits, pending, for the thread that
// takes it. Must run before the process starts any thread.
void holdTerminationSignals();

// Unblocks them for the calling thread again: one pending now, and any
// that comes later, takes its default action and ends the process. For a
// run that ends at once, with nothing to end cleanly.
void releaseTerminationSignals();

// The one that awaitTerminationSignal would give now, if one is pending,
// without taking it; 0 when none is.
int pendingTerminationSignal();

// Waits until one of them arrives, and gives its number. Needs
// holdTerminationSignals first. Several pending at once come in the order
// the system hands them over (the lowest number first), since it keeps no
// record of which came first.
int awaitTerminationSignal();

}  // namespace tessaril::os
