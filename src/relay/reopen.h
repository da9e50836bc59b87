// A new MCP session when the server has forgotten the old one (the browser
// restarted): the agent's own "initialize" is sent again, with an id of
// the bridge's own and without the old session's headers, then
// "notifications/initialized" (see open_session.h). The agent never sees
// either answer.
#pragma once

#include <functional>
#include <memory>

#include "config/endpoints.h"
#include "relay/parts.h"

namespace tessaril::relay {

// `then(opened)` runs once a new session is open, or cannot be: when the
// server does not answer the initialize with a result, or answers with
// another protocol version than the agent was told. Requests refused
// together share one new session.
// `parser` reads the agent's initialize.
void reopen(const Parts& parts, const config::Endpoint& endpoint,
            const std::shared_ptr<const link::McpState>& stale,
            json::Parser& parser, std::function<void(bool)> then);

}  // namespace tessaril::relay
