/*
 * Opens a new MCP session once the server has forgotten the old one, by resending the agent's
 * stored initialize under the bridge's own id. `reopen` first hands `then` to
 * `parts.mcp.awaitNewSession`. It goes on only when that call returns true. It then posts the
 * rewritten message through `openSession`, and every outcome, including a failure, is reported to
 * `parts.mcp.reopened`.
 */
#include "relay/reopen.h"

#include <optional>
#include <utility>

#include "json/answer.h"
#include "output/channels.h"
#include "relay/end.h"
#include "relay/open_session.h"

namespace tessaril::relay {
namespace {

// The raw string keeps its quotes, so it splices straight into the JSON as a string id.
constexpr std::string_view kOwnID = R"("tessaril-mcp-reopen")";

// The agent's initialize with the bridge's id in place of the agent's.
std::optional<std::string> withOwnID(const std::string& message,
                                     json::Parser& parser) {
  json::Answer read = json::readAnswer(json::Padded(message), parser);
  // Only a single, unbatched message that carries an id can have that id replaced.
  if (!read.valid || read.isBatch || read.responses.size() != 1 ||
      !read.responses.front().id) {
    return std::nullopt;
  }
  const json::Response& r = read.responses.front();
  // Replaces the text between `idBegin` and `idEnd`; for example, `{"id":7,...}` becomes
  // `{"id":"tessaril-mcp-reopen",...}`.
  return read.text.substr(0, r.idBegin) + std::string(kOwnID) +
         read.text.substr(r.idEnd);
}

}  // namespace

void reopen(const Parts& parts, const config::Endpoint& endpoint,
            const std::shared_ptr<const link::McpState>& stale,
            json::Parser& parser, std::function<void(bool)> then) {
  // When this returns false, `then` has been handed over, and this call does nothing more.
  if (!parts.mcp.awaitNewSession(stale, std::move(then))) return;
  const auto agents = parts.mcp.initializeMessage();
  auto message = agents ? withOwnID(*agents, parser) : std::nullopt;
  if (!message) {
    // An unknown or unreadable initialize is reported as no new session.
    parts.mcp.reopened(std::nullopt);
    return;
  }
  openSession(
      parts.http, endpoint,
      Opening{std::make_shared<const std::string>(std::move(*message)), kOwnID,
              stale, parts.timeout},
      nullptr, [parts, endpoint, stale](std::optional<link::McpState> state) {
        // The stale session is ended only after a new one opened, with the new session's id passed
        // along.
        if (state) {
          output::log(parts.channels,
                      "Tessaril's MCP session ended (the browser may have "
                      "restarted); tessaril-mcp opened a new one.");
          // In case the server still keeps it.
          endGivenUp(parts, endpoint, stale, state->sessionID);
        }
        parts.mcp.reopened(std::move(state));
      });
}

}  // namespace tessaril::relay
