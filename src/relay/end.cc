#include "relay/end.h"

#include <utility>
#include <variant>

#include "config/endpoints.h"
#include "link/send.h"

namespace tessaril::relay {

bool endSession(const Parts& parts, json::Parser& parser,
                const std::function<void()>& ended, double timeout) {
  const auto session = parts.mcp.current();
  const McpSession::Ending ending = parts.mcp.beginEnd(session, ended);
  if (!ending.claimed) return ending.underWay;
  McpSession& mcp = parts.mcp;
  auto resolved = config::endpoints(parts.environment, parts.configPath, parser,
                                    &parts.urls);
  auto* endpoint = std::get_if<config::Endpoint>(&resolved);
  if (endpoint == nullptr) {
    mcp.ended(session);
    return false;
  }
  link::Hooks hooks;
  hooks.within = timeout;
  link::sendAsync(
      parts.http, "DELETE", nullptr,
      link::Addressee{endpoint->url, endpoint->token, session}, timeout,
      [&mcp, session, ended](link::Reply&&, json::Parser&) {
        mcp.ended(session);
        ended();
      },
      std::move(hooks));
  return true;
}

}  // namespace tessaril::relay
