/*
 * Ends an MCP session with one DELETE per session: beginEnd decides which caller claims it, and
 * only the claimant sends. endSession works on the current session and resolves the endpoint
 * first. endGivenUp works on a replaced session with a fixed time-out and nobody waiting. After
 * any reply, sendDelete marks the session ended before it runs the caller's callback.
 */
#include "relay/end.h"

#include <utility>
#include <variant>

#include "config/endpoints.h"
#include "link/send.h"
#include "link/timeouts.h"

namespace tessaril::relay {
namespace {

// Sends the DELETE of `session`, which the caller has claimed.
void sendDelete(const Parts& parts, const config::Endpoint& endpoint,
                const std::shared_ptr<const link::McpState>& session,
                std::function<void()> ended, double timeout) {
  // The reply handler holds this reference, so parts.mcp must outlive the exchange.
  McpSession& mcp = parts.mcp;
  link::Hooks hooks;
  hooks.within = timeout;
  link::sendAsync(
      parts.http, "DELETE", nullptr,
      link::Addressee{endpoint.url, endpoint.token, session}, timeout,
      [&mcp, session, ended = std::move(ended)](link::Reply&&, json::Parser&) {
        mcp.ended(session);
        ended();
      },
      std::move(hooks));
}

}  // namespace

bool endSession(const Parts& parts, json::Parser& parser,
                const std::function<void()>& ended, double timeout) {
  const auto session = parts.mcp.current();
  const McpSession::Ending ending = parts.mcp.beginEnd(session, ended);
  // An unclaimed session means another DELETE is under way (it returns true, and `ended` runs when
  // that one ends) or there is nothing to end (it returns false).
  if (!ending.claimed) return ending.underWay;
  auto resolved = config::endpoints(parts.environment, parts.configPath, parser,
                                    &parts.urls);
  auto* endpoint = std::get_if<config::Endpoint>(&resolved);
  if (endpoint == nullptr) {
    // Releases the claim, because no DELETE will ever report the end.
    parts.mcp.ended(session);
    return false;
  }
  sendDelete(parts, *endpoint, session, ended, timeout);
  return true;
}

void endGivenUp(const Parts& parts, const config::Endpoint& endpoint,
                const std::shared_ptr<const link::McpState>& given,
                const std::optional<std::string>& replacedBy) {
  // A server that answered the new "initialize" with the same session id is still using that
  // session, so it is not deleted.
  if (!given || given->sessionID == replacedBy) return;
  if (!parts.mcp.beginEnd(given, [] {}).claimed) return;
  sendDelete(
      parts, endpoint, given, [] {}, link::kDeleteTimeout);
}

}  // namespace tessaril::relay
