#include "driver/check.h"

#include <atomic>
#include <memory>
#include <semaphore>
#include <string>
#include <variant>

#include "config/endpoints.h"
#include "driver/context.h"
#include "json/answer.h"
#include "link/send.h"
#include "link/timeouts.h"
#include "output/channels.h"
#include "relay/end.h"
#include "relay/messages.h"
#include "relay/open_session.h"
#include "text/excerpt.h"

namespace tessaril::driver {
namespace {

constexpr std::size_t kExcerptBytes = 200;
constexpr std::string_view kProbe =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// For a server that answers only within a session: the bridge's own.
constexpr std::string_view kInitializeID = "0";
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
    R"("protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"tessaril-mcp","version":")" TESSARIL_VERSION
    R"("}}})";

// One exchange of the check, and its answer: the body, or the event of a
// stream that held a response (not the server's own messages).
struct Asked {
  link::Reply reply;
  json::Padded body;
  json::Answer answer;
};

Asked ask(Context& ctx, json::Parser& parser, const config::Endpoint& endpoint,
          std::string_view body, std::shared_ptr<const link::McpState> mcp) {
  Asked asked;
  // A stream the server keeps open after the response ends with it.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  link::Hooks hooks;
  hooks.onEvent = [&asked, answered](json::Padded data, const link::Headers&,
                                     json::Parser& parser) {
    json::Answer answer = json::readAnswer(data, parser);
    if (!answer.valid || answer.responses.empty() ||
        answer.responses.front().hasMethod) {
      return;
    }
    asked.body = std::move(data);
    asked.answer = std::move(answer);
    answered->store(true);
  };
  hooks.stop = answered;
  asked.reply =
      link::send(ctx.http, "POST", std::make_shared<const std::string>(body),
                 link::Addressee{endpoint.url, endpoint.token, std::move(mcp)},
                 link::kCheckTimeout, std::move(hooks));
  if (!asked.reply.eventStream) {
    asked.body = std::move(asked.reply.body);
    asked.answer = json::readAnswer(asked.body, parser);
  }
  return asked;
}

// The server refused the probe for want of a session, with a JSON-RPC
// error: the probe is asked again within a session of the check's own.
bool needsSession(const Asked& asked) {
  const long status = asked.reply.status;
  return (status == 400 || status == 404) && asked.answer.valid &&
         !asked.answer.responses.empty() &&
         asked.answer.responses.front().hasError;
}

// The session is the run's as soon as the server has given it, so that a
// signal ends it too, and it gets one DELETE whichever end comes first.
Asked askInSession(Context& ctx, json::Parser& parser,
                   const config::Endpoint& endpoint, Asked first) {
  const auto opened = relay::openSessionAndWait(
      ctx.http, endpoint,
      relay::Opening{std::make_shared<const std::string>(kInitialize),
                     kInitializeID, nullptr, link::kCheckTimeout},
      [&mcp = ctx.mcp](const link::McpState& state) { mcp.learn(state); });
  if (!opened) return first;
  Asked probe = ask(ctx, parser, endpoint, kProbe, ctx.mcp.current());
  std::binary_semaphore ended(0);
  if (relay::endSession(
          ctx.parts(), parser, [&ended] { ended.release(); },
          link::kDeleteTimeout)) {
    ended.acquire();
  }
  return probe;
}

}  // namespace

int runCheck(Context& ctx) {
  output::Channels& out = ctx.channels;
  json::Parser parser;
  auto resolved = config::endpoints(ctx.environment, ctx.configPath, parser);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::log(out, problem->message);
    return 1;
  }
  const auto& endpoint = std::get<config::Endpoint>(resolved);
  const std::string url = config::shownUrl(endpoint);
  // A probe of its own, outside any MCP session, first.
  Asked asked = ask(ctx, parser, endpoint, kProbe, nullptr);
  if (needsSession(asked)) {
    asked = askInSession(ctx, parser, endpoint, std::move(asked));
  }
  // The answer decides first: a tools list is success whatever the status.
  if (asked.answer.toolCount) {
    out.out.write("ok: " + std::to_string(*asked.answer.toolCount) +
                  " tools at " + url + ", token " + endpoint.tokenSource +
                  "\n");
    return 0;
  }
  const link::Reply& reply = asked.reply;
  std::string said;
  if (reply.status == 0) {
    said = "no answer at " + url + ": " + reply.problem.value_or("no response");
  } else if (reply.status == 401) {
    said = relay::tokenRefused(endpoint.tokenSource);
  } else {
    said = "HTTP " + std::to_string(reply.status) + " from " + url + ": " +
           text::excerpt(asked.body.view(), kExcerptBytes, endpoint.token);
  }
  output::log(out, said);
  return 1;
}

}  // namespace tessaril::driver
