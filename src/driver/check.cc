#include "driver/check.h"

#include <string>
#include <variant>

#include "config/endpoints.h"
#include "driver/context.h"
#include "link/send.h"
#include "output/channels.h"
#include "output/json.h"
#include "output/text.h"

namespace tessaril::driver {
namespace {

constexpr double kCheckTimeout = 30;
constexpr std::size_t kExcerptBytes = 200;
constexpr std::string_view kProbe =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

}  // namespace

int runCheck(Context& ctx) {
  auto resolved = config::endpoints(ctx.environment, ctx.configPath);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::log(ctx, problem->message);
    return 1;
  }
  const auto& endpoint = std::get<config::Endpoint>(resolved);
  const std::string& url = endpoint.url.text();
  link::Reply reply =
      link::send(ctx, "POST", std::string(kProbe), endpoint, kCheckTimeout);
  // The body decides first: a tools list is success whatever the status.
  const json::Answer answer = json::readAnswer(reply.body, /*withText=*/false);
  if (answer.toolCount) {
    ctx.out.write("ok: " + std::to_string(*answer.toolCount) + " tools at " +
                  url + ", token " + endpoint.tokenSource + "\n");
    return 0;
  }
  if (reply.status == 0) {
    output::log(ctx, "no answer at " + url + ": " +
                         reply.problem.value_or("no response"));
  } else if (reply.status == 401) {
    output::log(ctx, "Tessaril refused the token " + endpoint.tokenSource +
                         ": it was revoked or rotated, it belongs to another "
                         "copy of the browser, or the default token is "
                         "switched off. Tabs > Connect an Agent\u2026 in "
                         "Tessaril shows the tokens.");
  } else {
    output::log(ctx,
                "HTTP " + std::to_string(reply.status) + " from " + url + ": " +
                    output::excerpt(reply.body, kExcerptBytes, endpoint.token));
  }
  return 1;
}

}  // namespace tessaril::driver
