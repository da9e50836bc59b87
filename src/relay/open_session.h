// Opens an MCP session of the bridge's own: posts an "initialize" outside
// any session, takes the session id from the answer's headers and the
// protocol version from its result (a JSON body, or the event of a stream
// that carries it; a stream the server keeps open after it is closed), then
// posts "notifications/initialized" in the new session. The agent never
// sees either answer. Used by --check, for a server that answers only
// within a session, and by recovery, when the server forgot the agent's.
// Any thread; no lock is held while the server is awaited.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "link/send.h"

namespace tessaril::relay {

struct Opening {
  std::shared_ptr<const std::string> initialize;  // the request to post
  std::string_view ownID;  // its id, as JSON text; must outlive the opening
  // The session the new one replaces, whose protocol version it must
  // speak; none: any version does.
  std::shared_ptr<const link::McpState> replacing;
  double timeout = 0;  // seconds each exchange may go without an answer
};

// Returns at once. `learnt`, if given, runs as soon as the answer to
// "initialize" has given the session, before "initialized" goes out;
// `opened` runs once the server has answered "initialized" (whatever it
// answered), with the new session, or with none when the answer gave no
// result or another protocol version. Both run on the HTTP session's
// thread and must not block.
void openSession(link::Session& http, const config::Endpoint& endpoint,
                 Opening opening,
                 std::function<void(const link::McpState&)> learnt,
                 std::function<void(std::optional<link::McpState>)> opened);

// The same, waiting until it is over. Not on the HTTP session's threads.
std::optional<link::McpState> openSessionAndWait(
    link::Session& http, const config::Endpoint& endpoint, Opening opening,
    std::function<void(const link::McpState&)> learnt = nullptr);

}  // namespace tessaril::relay
