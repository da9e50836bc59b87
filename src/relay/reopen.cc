#include "relay/reopen.h"

#include <atomic>
#include <optional>
#include <utility>

#include "json/answer.h"
#include "link/send.h"
#include "output/channels.h"
#include "relay/end.h"

namespace tessaril::relay {
namespace {

constexpr std::string_view kOwnID = R"("tessaril-mcp-reopen")";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The agent's initialize with the bridge's id in place of the agent's.
std::optional<std::string> withOwnID(const std::string& message,
                                     json::Parser& parser) {
  json::Answer read = json::readAnswer(json::Padded(message), parser);
  if (!read.valid || read.isBatch || read.responses.size() != 1 ||
      !read.responses.front().id) {
    return std::nullopt;
  }
  const json::Response& r = read.responses.front();
  return read.text.substr(0, r.idBegin) + std::string(kOwnID) +
         read.text.substr(r.idEnd);
}

// The answer to the bridge's initialize: a JSON body, or the event of a
// stream that carries it. Once it has come, a stream the server keeps open
// is closed, so that the requests waiting for the session go on.
struct Opening {
  std::optional<json::Answer> answer;
  std::atomic<bool> answered{false};
};

// Whether `answer` is the one to the bridge's own initialize.
bool answersOwn(const json::Answer& answer) {
  return answer.valid && !answer.isBatch && answer.responses.size() == 1 &&
         !answer.responses.front().hasMethod &&
         answer.responses.front().id == kOwnID;
}

}  // namespace

void reopen(const Parts& parts, const config::Endpoint& endpoint,
            const std::shared_ptr<const link::McpState>& stale,
            json::Parser& parser, std::function<void(bool)> then) {
  if (!parts.mcp.awaitNewSession(stale, std::move(then))) return;
  const auto agents = parts.mcp.initializeMessage();
  const auto message = agents ? withOwnID(*agents, parser) : std::nullopt;
  if (!message) {
    parts.mcp.reopened(std::nullopt);
    return;
  }
  auto opening = std::make_shared<Opening>();
  link::Hooks hooks;
  hooks.onEvent = [opening](json::Padded data, const link::Headers&,
                            json::Parser& parser) {
    json::Answer answer = json::readAnswer(data, parser);
    if (!answersOwn(answer)) return;
    if (answer.resultIsObject) opening->answer = std::move(answer);
    opening->answered.store(true);
  };
  hooks.stop =
      std::shared_ptr<const std::atomic<bool>>(opening, &opening->answered);
  const link::Addressee fresh{endpoint.url, endpoint.token, nullptr};
  link::sendAsync(
      parts.http, "POST", std::make_shared<const std::string>(*message), fresh,
      parts.timeout,
      [parts, endpoint, stale, opening](link::Reply&& reply,
                                        json::Parser& parser) {
        if (!reply.eventStream && reply.status >= 200 && reply.status <= 299) {
          json::Answer answer = json::readAnswer(reply.body, parser);
          if (answer.valid && answer.resultIsObject) opening->answer = answer;
        }
        // The agent was told one protocol version; a session that speaks
        // another is no session for it.
        if (!opening->answer ||
            opening->answer->protocolVersion != stale->protocolVersion) {
          parts.mcp.reopened(std::nullopt);
          return;
        }
        link::McpState state{reply.headers.find("Mcp-Session-Id"),
                             opening->answer->protocolVersion};
        auto next = std::make_shared<const link::McpState>(state);
        // Later requests wait until the server has heard "initialized".
        link::sendAsync(
            parts.http, "POST",
            std::make_shared<const std::string>(kInitialized),
            link::Addressee{endpoint.url, endpoint.token, next}, parts.timeout,
            [parts, endpoint, stale, state = std::move(state)](
                link::Reply&&, json::Parser&) mutable {
              output::log(parts.channels,
                          "Tessaril's MCP session ended (the browser may "
                          "have restarted); tessaril-mcp opened a new one.");
              // In case the server still keeps it.
              endGivenUp(parts, endpoint, stale, state.sessionID);
              parts.mcp.reopened(std::move(state));
            });
      },
      std::move(hooks));
}

}  // namespace tessaril::relay
