#include "relay/end.h"

#include <variant>

#include "config/endpoints.h"
#include "link/send.h"

namespace tessaril::relay {
bool endSession(const Parts& parts, json::Parser& parser,
                std::function<void()> ended, double timeout) {
  const auto mcp = parts.mcp.current();
  if (!mcp->sessionID) return false;
  auto resolved = config::endpoints(parts.environment, parts.configPath, parser,
                                    &parts.urls);
  auto* endpoint = std::get_if<config::Endpoint>(&resolved);
  if (endpoint == nullptr) return false;
  link::sendAsync(
      parts.http, "DELETE", nullptr,
      link::Addressee{endpoint->url, endpoint->token, mcp}, timeout,
      [ended = std::move(ended)](link::Reply&&, json::Parser&) { ended(); });
  return true;
}

}  // namespace tessaril::relay
