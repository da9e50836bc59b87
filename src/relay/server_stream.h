// The server's own stream: once a session is open, a GET that the server
// keeps open to send what it starts itself (list changes, resource
// updates, log messages, its own requests), each written to the agent as
// a line like any other; answers, which no request waits for here, are
// dropped. A server that has none (405, or a 2xx answer that is no event
// stream) is not asked again in that session. A stream that drops, or
// fails, is opened again with back-off, from its last event. A session
// given up for another takes its stream with it. It has a thread of its
// own, and never holds up a relay, the end of input or the exit.
#pragma once

#include "relay/parts.h"

namespace tessaril::relay {

// Starts following, from the session now open; `parts` must live as long
// as the process. Called once, when the first session opens.
void followServerStream(const Parts& parts);

}  // namespace tessaril::relay
