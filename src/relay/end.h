// The end of a run's MCP session: a DELETE that tells the server the
// session is over, sent once every relay has ended.
#pragma once

#include <functional>

#include "relay/parts.h"

namespace tessaril::relay {

// Starts the DELETE when a session was opened and the endpoint still
// resolves, and returns true; `ended` then runs on the HTTP session's
// thread once it is over, whatever the answer. False when there is nothing
// to end; `ended` never runs.
// `parser` reads the configuration; `timeout`: how long the server may take
// to answer.
bool endSession(const Parts& parts, json::Parser& parser,
                std::function<void()> ended, double timeout = 2);

}  // namespace tessaril::relay
