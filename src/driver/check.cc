#include "driver/check.h"

#include <string>
#include <variant>

#include "config/endpoints.h"
#include "driver/context.h"
#include "json/answer.h"
#include "link/send.h"
#include "output/channels.h"
#include "relay/messages.h"
#include "text/conceal.h"
#include "text/excerpt.h"

namespace tessaril::driver {
namespace {

constexpr double kCheckTimeout = 30;
constexpr std::size_t kExcerptBytes = 200;
constexpr std::string_view kProbe =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

}  // namespace

int runCheck(Context& ctx) {
  output::Channels& out = ctx.channels;
  auto resolved = config::endpoints(ctx.environment, ctx.configPath);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::log(out, problem->message);
    return 1;
  }
  const auto& endpoint = std::get<config::Endpoint>(resolved);
  const std::string& url = endpoint.url.text();
  // A probe of its own, outside any MCP session.
  link::Reply reply = link::send(
      ctx.http, "POST", std::string(kProbe),
      link::Addressee{endpoint.url, endpoint.token, nullptr}, kCheckTimeout);
  // The body decides first: a tools list is success whatever the status.
  const json::Answer answer = json::readAnswer(reply.body, /*withText=*/false);
  if (answer.toolCount) {
    std::string line = "ok: " + std::to_string(*answer.toolCount) +
                       " tools at " + url + ", token " + endpoint.tokenSource +
                       "\n";
    text::conceal(line, endpoint.token);
    out.out.write(line);
    return 0;
  }
  std::string said;
  if (reply.status == 0) {
    said = "no answer at " + url + ": " + reply.problem.value_or("no response");
  } else if (reply.status == 401) {
    said = relay::tokenRefused(endpoint.tokenSource);
  } else {
    said = "HTTP " + std::to_string(reply.status) + " from " + url + ": " +
           text::excerpt(reply.body.view(), kExcerptBytes, endpoint.token);
  }
  text::conceal(said, endpoint.token);
  output::log(out, said);
  return 1;
}

}  // namespace tessaril::driver
