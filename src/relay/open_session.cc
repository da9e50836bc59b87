#include "relay/open_session.h"

#include <atomic>
#include <semaphore>
#include <utility>

#include "json/answer.h"

namespace tessaril::relay {
namespace {

constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The answer to the bridge's initialize, from a JSON body or from the event
// of a stream that carries it. Once it has come, a stream the server keeps
// open is closed, so that what waits for the session goes on. The event
// handler and the end of the exchange run one after the other.
struct Answered {
  std::string_view ownID;
  std::optional<json::Answer> answer;  // with a result
  std::atomic<bool> came{false};
};

bool answersOwn(const json::Answer& answer, std::string_view ownID) {
  return answer.valid && !answer.isBatch && answer.responses.size() == 1 &&
         !answer.responses.front().hasMethod &&
         answer.responses.front().id == ownID;
}

}  // namespace

void openSession(link::Session& http, const config::Endpoint& endpoint,
                 Opening opening,
                 std::function<void(const link::McpState&)> learnt,
                 std::function<void(std::optional<link::McpState>)> opened) {
  auto answered = std::make_shared<Answered>();
  answered->ownID = opening.ownID;
  link::Hooks hooks;
  hooks.onEvent = [answered](json::Padded data, const link::Headers&,
                             json::Parser& parser) {
    json::Answer answer = json::readAnswer(data, parser);
    if (!answersOwn(answer, answered->ownID)) return;
    if (answer.resultIsObject) answered->answer = std::move(answer);
    answered->came.store(true);
  };
  hooks.stop =
      std::shared_ptr<const std::atomic<bool>>(answered, &answered->came);
  const auto initialize = opening.initialize;
  const double timeout = opening.timeout;
  link::sendAsync(
      http, "POST", initialize,
      link::Addressee{endpoint.url, endpoint.token, nullptr}, timeout,
      [&http, endpoint, opening = std::move(opening), answered,
       learnt = std::move(learnt),
       opened = std::move(opened)](link::Reply&& reply, json::Parser& parser) {
        if (!reply.eventStream && reply.status >= 200 && reply.status <= 299) {
          json::Answer answer = json::readAnswer(reply.body, parser);
          if (answer.valid && answer.resultIsObject) {
            answered->answer = std::move(answer);
          }
        }
        // The agent was told one protocol version; a session that speaks
        // another is no session for it.
        if (!answered->answer ||
            (opening.replacing && answered->answer->protocolVersion !=
                                      opening.replacing->protocolVersion)) {
          opened(std::nullopt);
          return;
        }
        link::McpState state{reply.headers.find("Mcp-Session-Id"),
                             answered->answer->protocolVersion};
        if (learnt) learnt(state);
        // What waits for the session goes on once the server has heard
        // "initialized". No answer is awaited: a stream the server keeps
        // open for it is closed once its events pause.
        link::Hooks quiet;
        quiet.endStream = std::make_shared<const std::atomic<bool>>(true);
        link::sendAsync(
            http, "POST", std::make_shared<const std::string>(kInitialized),
            link::Addressee{endpoint.url, endpoint.token,
                            std::make_shared<const link::McpState>(state)},
            opening.timeout,
            [state, opened](link::Reply&&, json::Parser&) { opened(state); },
            std::move(quiet));
      },
      std::move(hooks));
}

std::optional<link::McpState> openSessionAndWait(
    link::Session& http, const config::Endpoint& endpoint, Opening opening,
    std::function<void(const link::McpState&)> learnt) {
  std::optional<link::McpState> result;
  std::binary_semaphore over(0);
  openSession(http, endpoint, std::move(opening), std::move(learnt),
              [&result, &over](std::optional<link::McpState> state) {
                result = std::move(state);
                over.release();
              });
  over.acquire();
  return result;
}

}  // namespace tessaril::relay
