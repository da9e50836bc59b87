// The end of an MCP session: a DELETE that tells the server the session is
// over, sent once every relay has ended, or on a signal, and for a session
// the bridge gives up for a newer one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/endpoints.h"
#include "link/send.h"
#include "relay/parts.h"

namespace tessaril::relay {

// Starts the DELETE when a session was opened and the endpoint still
// resolves, and returns true; `ended` then runs on the HTTP session's
// thread once it is over, whatever the answer. A session gets one DELETE
// whoever asks: while the DELETE another caller started is under way, this
// returns true too and `ended` runs once that one is over. False when
// there is nothing (more) to end; `ended` never runs.
// `parser` reads the configuration; `timeout`: how long the whole exchange
// may take, however steadily the server's answer trickles in. Any thread.
bool endSession(const Parts& parts, json::Parser& parser,
                const std::function<void()>& ended,
                double timeout = link::kDeleteTimeout);

// The same for `given`, a session at `endpoint` that the bridge no longer
// uses, when it had an id other than `replacedBy`'s; nothing waits for the
// answer. Any thread.
void endGivenUp(const Parts& parts, const config::Endpoint& endpoint,
                const std::shared_ptr<const link::McpState>& given,
                const std::optional<std::string>& replacedBy);

}  // namespace tessaril::relay
