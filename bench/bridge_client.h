// The measured side of the end-to-end benchmark: the real bridge, started
// as a child process with the server's URL and token in its environment,
// fed on stdin and read on stdout by a thread of its own, as an agent does.
// Callable from one thread at a time.
#pragma once

#include <string>

#include "workload.h"

namespace tessaril::bench {

// Blocks until every request is answered or the workload's limit strikes;
// then closes the bridge's stdin and waits for it to end (killing it, by its
// PID, if it does not).
Outcome runBridge(const std::string& binary, int port,
                  const Workload& workload);

}  // namespace tessaril::bench
