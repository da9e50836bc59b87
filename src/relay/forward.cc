#include "relay/forward.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config/endpoints.h"
#include "driver/context.h"
#include "link/send.h"
#include "output/channels.h"
#include "output/json.h"
#include "output/replies.h"
#include "output/text.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kExcerptBytes = 300;
constexpr std::size_t kSettleInPlace = 64 * 1024;

// What a relay keeps while its exchange is under way.
struct Relay {
  std::vector<std::string> ids;
  bool initialize = false;  // a single "initialize" request
  config::Endpoint endpoint;
};

// The steps before the exchange. Nothing when the message is settled
// already (not JSON, or no usable endpoint).
std::optional<Relay> prepare(driver::Context& ctx, std::string& message) {
  json::pad(message);
  const json::Message parsed = json::readMessage(message);
  if (!parsed.valid) {
    output::writeLine(
        ctx, output::failure(
                 "null", output::kParseError,
                 "Parse error: tessaril-mcp reads one JSON-RPC message per "
                 "line."));
    return std::nullopt;
  }
  std::vector<std::string> ids = output::requestIDs(parsed);
  const bool initialize = !parsed.isBatch && parsed.entries.size() == 1 &&
                          parsed.entries.front().isInitialize;
  auto resolved = config::endpoints(ctx.environment, ctx.configPath);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::fail(ctx, output::kNotRelayed, problem->message, ids);
    return std::nullopt;
  }
  return Relay{std::move(ids), initialize,
               std::move(std::get<config::Endpoint>(resolved))};
}

std::optional<std::string> sessionHeader(const link::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 14) continue;
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "mcp-session-id") return value;
  }
  return std::nullopt;
}

// `mayWait`: this thread may wait for the agent to read the answer.
void settle(driver::Context& ctx, const Relay& relay, link::Reply& reply,
            bool mayWait) {
  const std::string& url = relay.endpoint.url.text();
  if (reply.status == 0) {
    output::fail(ctx, output::kNotRelayed,
                 "Tessaril is not answering at " + url + " (" +
                     reply.problem.value_or("no response") +
                     "). Start the browser, and check Settings > Agents > "
                     "Run the built-in MCP server.",
                 relay.ids);
    return;
  }
  if (reply.status == 401) {
    output::fail(ctx, output::kTokenRefused,
                 "Tessaril refused the token " + relay.endpoint.tokenSource +
                     ": it was revoked or rotated, it belongs to another copy "
                     "of the browser, or the default token is switched off. "
                     "Tabs > Connect an Agent\u2026 in Tessaril shows the "
                     "tokens.",
                 relay.ids);
    return;
  }
  const std::string status = std::to_string(reply.status);
  if (reply.oversized) {
    const std::string limit = std::to_string(link::kMaxAnswerBytes >> 20);
    output::fail(ctx, output::kNotRelayed,
                 "Tessaril answered HTTP " + status + " with more than " +
                     limit + " MiB; tessaril-mcp relays answers of up to " +
                     limit + " MiB.",
                 relay.ids);
    return;
  }
  if (reply.body.empty()) {
    const bool accepted = reply.status >= 200 && reply.status <= 299 &&
                          (reply.status == 202 || relay.ids.empty());
    if (!accepted) {
      output::fail(ctx, output::kNotRelayed,
                   "Tessaril answered HTTP " + status + " with no body.",
                   relay.ids);
    }
    return;
  }
  json::Answer answer = json::readAnswer(reply.body);
  if (!answer.valid) {
    output::fail(
        ctx, output::kNotRelayed,
        "Tessaril answered HTTP " + status + ": " +
            output::excerpt(reply.body, kExcerptBytes, relay.endpoint.token),
        relay.ids);
    return;
  }
  // Both values change together, before the answer is out, so that every
  // later request carries the session the agent has just been told of.
  if (relay.initialize && answer.resultIsObject) {
    std::lock_guard<std::mutex> hold(ctx.lock);
    ctx.sessionID = sessionHeader(reply.headers);
    ctx.protocolVersion = std::move(answer.protocolVersion);
  }
  // The body is no longer needed; free it before writing a large answer.
  reply.body = std::string();
  output::writeLine(ctx, answer.text, mayWait);
}

}  // namespace

void forward(driver::Context& ctx, std::string message, const Resume& resume,
             std::function<void()> finished) {
  auto relay = prepare(ctx, message);
  if (!relay) {
    finished();
    return;
  }
  // The relay moves into the completion handler below, so the request is
  // built from a copy of its endpoint.
  const config::Endpoint to = relay->endpoint;
  link::sendAsync(
      ctx, "POST", std::move(message), to, std::nullopt,
      [&ctx, &resume, relay = std::move(*relay),
       finished = std::move(finished)](link::Reply&& reply) mutable {
        // A small answer costs less to settle here than to hand over; a
        // large one would hold up every other exchange while it is encoded.
        if (reply.body.size() < kSettleInPlace) {
          settle(ctx, relay, reply, false);
          finished();
          return;
        }
        resume([&ctx, relay = std::move(relay), reply = std::move(reply),
                finished = std::move(finished)]() mutable {
          settle(ctx, relay, reply, true);
          finished();
        });
      });
}

}  // namespace tessaril::relay
