// The baseline of the end-to-end benchmark: what a client costs that speaks
// HTTP/1.1 to the server itself, with raw sockets, keep-alive, and one
// connection per request in flight (no pipelining). It opens the session
// first, as the bridge does, and sends the same headers. Runs on the calling
// thread; not for use by several threads at once.
#pragma once

#include <cstddef>

#include "workload.h"

namespace tessaril::bench {

// Blocks until every request is answered or the workload's limit strikes.
// At most `maxConnections` connections are opened.
Outcome runDirect(int port, const Workload& workload,
                  std::size_t maxConnections);

}  // namespace tessaril::bench
