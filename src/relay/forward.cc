#include "relay/forward.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config/endpoints.h"
#include "json/answer.h"
#include "json/message.h"
#include "link/send.h"
#include "output/channels.h"
#include "output/replies.h"
#include "relay/messages.h"
#include "relay/pairing.h"
#include "text/conceal.h"
#include "text/excerpt.h"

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
std::optional<Relay> prepare(const Parts& parts, const json::Message& parsed) {
  if (!parsed.valid) {
    const std::string reply =
        parsed.deepID
            ? output::failure(*parsed.deepID, output::kParseError,
                              "Parse error: tessaril-mcp reads messages "
                              "nested up to " +
                                  std::to_string(json::kMaxDepth) +
                                  " levels deep.")
            : output::failure("null", output::kParseError,
                              "Parse error: tessaril-mcp reads one JSON-RPC "
                              "message per line.");
    output::writeLine(parts.channels, reply);
    return std::nullopt;
  }
  std::vector<std::string> ids = json::requestIDs(parsed);
  const bool initialize = !parsed.isBatch && parsed.entries.size() == 1 &&
                          parsed.entries.front().isInitialize;
  auto resolved = config::endpoints(parts.environment, parts.configPath);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::fail(parts.channels, output::kNotRelayed, problem->message, ids);
    return std::nullopt;
  }
  return Relay{std::move(ids), initialize,
               std::move(std::get<config::Endpoint>(resolved))};
}

// Logs `message`, with the token concealed, and answers each id with it.
void fail(const Parts& parts, const Relay& relay, std::string message,
          const std::vector<std::string>& ids,
          std::int64_t code = output::kNotRelayed) {
  text::conceal(message, relay.endpoint.token);
  output::fail(parts.channels, code, message, ids);
}

// `mayWait`: this thread may wait for the agent to read the answer.
void settle(const Parts& parts, const Relay& relay, link::Reply& reply,
            bool mayWait) {
  output::Channels& out = parts.channels;
  const std::string& url = relay.endpoint.url.text();
  if (reply.status == 0 && reply.timedOut) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", parts.timeout);
    fail(parts, relay,
         std::string("Tessaril did not answer within ") + seconds + " s at " +
             url +
             "; the action may still be running. TESSARIL_MCP_TIMEOUT sets "
             "a longer wait, in seconds (up to 900).",
         relay.ids);
    return;
  }
  if (reply.status == 0) {
    fail(parts, relay,
         "Tessaril is not answering at " + url + " (" +
             reply.problem.value_or("no response") +
             "). Start the browser, and check Settings > Agents > Run the "
             "built-in MCP server.",
         relay.ids);
    return;
  }
  if (reply.status == 401) {
    fail(parts, relay, tokenRefused(relay.endpoint.tokenSource), relay.ids,
         output::kTokenRefused);
    return;
  }
  const std::string status = std::to_string(reply.status);
  if (reply.oversized) {
    const std::string limit = std::to_string(link::kMaxAnswerBytes >> 20);
    fail(parts, relay,
         "Tessaril answered HTTP " + status + " with more than " + limit +
             " MiB; tessaril-mcp relays answers of up to " + limit + " MiB.",
         relay.ids);
    return;
  }
  if (reply.body.empty()) {
    // Silence answers a message of notifications and responses alone; a
    // request would wait for ever.
    const bool accepted =
        reply.status >= 200 && reply.status <= 299 && relay.ids.empty();
    if (!accepted) {
      fail(parts, relay, "Tessaril answered HTTP " + status + " with no body.",
           relay.ids);
    }
    return;
  }
  json::Answer answer = json::readAnswer(reply.body);
  if (!answer.valid) {
    fail(parts, relay,
         "Tessaril answered HTTP " + status + ": " +
             text::excerpt(reply.body.view(), kExcerptBytes,
                           relay.endpoint.token),
         relay.ids);
    return;
  }
  // The body is no longer needed; free it before writing a large answer.
  reply.body = json::Padded();
  Pairing paired = pair(relay.ids, answer);
  const bool answered = paired.unanswered.empty() && !paired.strayID;
  // Both values change together, before the answer is out, so that every
  // later request carries the session the agent has just been told of.
  if (relay.initialize && answer.resultIsObject && answered) {
    parts.mcp.learn({reply.headers.find("Mcp-Session-Id"),
                     std::move(answer.protocolVersion)});
  }
  if (!paired.line.empty()) {
    // A server that echoes the request's headers must not hand the agent
    // the token.
    text::concealInJson(paired.line, relay.endpoint.token);
    output::writeLine(out, paired.line, mayWait);
  }
  if (!paired.unanswered.empty()) {
    fail(parts, relay,
         "Tessaril answered HTTP " + status +
             (paired.strayID ? " with an answer for id " + *paired.strayID +
                                   ", not for this request."
                             : " without an answer for this request."),
         paired.unanswered);
  }
}

}  // namespace

Incoming read(json::Padded line) {
  json::Message parsed = json::readMessage(line);
  return Incoming{std::move(line), std::move(parsed)};
}

void forward(const Parts& parts, Incoming message, const Resume& resume,
             std::function<void()> finished) {
  auto relay = prepare(parts, message.parsed);
  if (!relay) {
    finished();
    return;
  }
  // The relay moves into the completion handler below, perhaps before the
  // request is built, so the request is built from a copy of its endpoint.
  const config::Endpoint endpoint = relay->endpoint;
  const link::Addressee to{endpoint.url, endpoint.token, parts.mcp.current()};
  link::sendAsync(
      parts.http, "POST", std::move(message.line).release(), to, parts.timeout,
      [parts, &resume, relay = std::move(*relay),
       finished = std::move(finished)](link::Reply&& reply) mutable {
        // A small answer costs less to settle here than to hand over; a
        // large one would hold up every other exchange while it is encoded.
        if (reply.body.size() < kSettleInPlace) {
          settle(parts, relay, reply, false);
          finished();
          return;
        }
        resume([parts, relay = std::move(relay), reply = std::move(reply),
                finished = std::move(finished)]() mutable {
          settle(parts, relay, reply, true);
          finished();
        });
      });
}

}  // namespace tessaril::relay
