#include "relay/settle.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "config/endpoints.h"
#include "json/object.h"
#include "output/channels.h"
#include "relay/end.h"
#include "relay/messages.h"
#include "relay/server_stream.h"
#include "text/ascii.h"
#include "text/conceal.h"
#include "text/excerpt.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kExcerptBytes = 300;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Answers the requests that got none, saying why: `why` for all of them,
// or that another id was answered instead.
void owe(const Parts& parts, Relay& relay, const std::string& status,
         const std::string& why) {
  std::vector<std::string> waiting;
  std::optional<std::string> stray;
  {
    std::lock_guard<std::mutex> hold(relay.lock);
    waiting = relay.pairing.unanswered();
    stray = relay.pairing.strayID();
  }
  if (waiting.empty()) return;
  // The id is the server's text, which may echo anything.
  if (stray) text::conceal(*stray, relay.endpoint.token);
  fail(parts, relay,
       stray ? "Tessaril answered HTTP " + status + " with an answer for id " +
                   *stray + ", not for this request."
             : why,
       waiting);
}

std::string lateAnswer(const Parts& parts, const Relay& relay) {
  return "Tessaril did not answer within " + seconds(parts.timeout) + " s at " +
         config::shownUrl(relay.endpoint) +
         "; the action may still be running. TESSARIL_MCP_TIMEOUT sets a "
         "longer wait, in seconds (up to 900).";
}

std::string tooLarge(const std::string& status) {
  const std::string limit = std::to_string(link::kMaxAnswerBytes >> 20);
  return "Tessaril answered HTTP " + status + " with more than " + limit +
         " MiB; tessaril-mcp relays answers of up to " + limit + " MiB.";
}

// The server does not know the session the request carried: 404, as MCP
// says, or 400 with a JSON-RPC error whose message is about the session,
// as servers made from the SDK's examples answer ("Bad Request: No valid
// session ID provided"). The rest of the error (its data, say, naming a
// parameter "sessionName") says nothing of the session.
bool forgotSession(const link::Reply& reply, json::Parser& parser) {
  if (reply.status == 404) return true;
  if (reply.status != 400 || reply.eventStream || reply.body.empty()) {
    return false;
  }
  const json::Answer answer = json::readAnswer(reply.body, parser);
  if (!answer.valid || answer.responses.size() != 1 ||
      !answer.responses.front().hasError) {
    return false;
  }
  const json::Response& r = answer.responses.front();
  const auto error = json::readObject(
      json::Padded(answer.text.substr(r.errorBegin, r.errorEnd - r.errorBegin)),
      parser);
  if (!error) return false;
  std::optional<std::string> message;  // the last, as readers keep it
  for (const json::Member& member : *error) {
    if (member.key == "message") message = member.value;
  }
  return message &&
         text::lowerAscii(*message).find("session") != std::string::npos;
}

}  // namespace

void fail(const Parts& parts, const Relay&, std::string message,
          const std::vector<std::string>& ids, std::int64_t code) {
  output::fail(parts.channels, code, message, ids);
}

void reportStrays(const Parts& parts,
                  const std::vector<std::string_view>& strays,
                  std::string_view token) {
  for (const std::string_view stray : strays) {
    output::log(parts.channels,
                unpairedAnswer(text::excerpt(stray, kExcerptBytes, token)));
  }
}

void deliver(const Parts& parts, Relay& relay, json::Answer& answer,
             const link::Headers& headers, bool mayWait) {
  Taken taken;
  bool opensStream = false;
  std::shared_ptr<const link::McpState> givenUp;
  std::optional<std::string> opened;
  {
    // What pairs is taken under the lock, so that a request is answered
    // at most once, whatever a cancellation does meanwhile; it is written
    // after, since writing may wait for the agent, and the agent's next
    // cancellation must not wait for that. The relay's lines keep their
    // order all the same: one relay delivers on one thread at a time.
    std::lock_guard<std::mutex> hold(relay.lock);
    taken = relay.pairing.take(answer);
    // Nothing more is awaited: the exchange ends, though its stream may be
    // kept open.
    if (relay.pairing.settled()) relay.stop.store(true);
    // Both values change together, before the answer is out, so that every
    // later request carries the session the agent has just been told of.
    if (relay.initialize && answer.resultIsObject && !answer.isBatch &&
        relay.pairing.answered(relay.ids.front())) {
      opened = headers.find("Mcp-Session-Id");
      opensStream = opened.has_value();
      givenUp = parts.mcp.learn({opened, std::move(answer.protocolVersion)},
                                relay.message);
    }
  }
  if (!taken.line.empty()) {
    // A server that echoes the request's headers must not hand the agent
    // the token.
    text::concealInJson(taken.line, relay.endpoint.token);
    output::writeLine(parts.channels, taken.line, mayWait);
  }
  reportStrays(parts, taken.strays, relay.endpoint.token);
  // The agent opened a session anew: the one it leaves is over.
  endGivenUp(parts, relay.endpoint, givenUp, opened);
  // No thread for the server's stream until there is a session to follow,
  // and none started before the answer that opened it is out.
  if (opensStream) {
    parts.mcp.onFirstSession([&parts] { followServerStream(parts); });
  }
}

Next settle(const Parts& parts, Relay& relay, link::Reply& reply, bool mayWait,
            json::Parser& parser) {
  const std::string status = std::to_string(reply.status);
  // What fails answers only the requests still waiting: a cancelled one
  // gets no answer.
  std::vector<std::string> waiting;
  {
    std::lock_guard<std::mutex> hold(relay.lock);
    waiting = relay.pairing.unanswered();
  }
  if (reply.stopped) return {};
  if (reply.eventStream || relay.resumed) {
    // Whatever came as events has been delivered; a stream that broke with
    // requests still waiting is resumed once where the server allows it,
    // unless an event was too large, which it would be again.
    if (waiting.empty()) return {};
    if (reply.oversized) {
      fail(parts, relay, tooLarge(status), waiting);
      return {};
    }
    if (reply.eventStream && reply.lastEventID && !relay.resumed) {
      relay.resumed = true;
      return {Next::Step::resume, reply.lastEventID};
    }
    owe(parts, relay, status,
        reply.timedOut ? lateAnswer(parts, relay)
                       : "Tessaril's event stream ended without an answer "
                         "for this request.");
    return {};
  }
  if (reply.status == 0 && reply.timedOut) {
    fail(parts, relay, lateAnswer(parts, relay), waiting);
    return {};
  }
  if (reply.status == 0) {
    fail(parts, relay,
         "Tessaril is not answering at " + config::shownUrl(relay.endpoint) +
             " (" + reply.problem.value_or("no response") +
             "). Start the browser, and check Settings > Agents > Run the "
             "built-in MCP server.",
         waiting);
    return {};
  }
  // The browser restarted: its new server knows nothing of the session.
  // Only a request that carried one can have had it forgotten.
  if (relay.sentWith && relay.sentWith->sessionID && !relay.reposted &&
      !relay.initialize && forgotSession(reply, parser) &&
      parts.mcp.initializeMessage()) {
    relay.reposted = true;
    return {Next::Step::reopen, std::nullopt};
  }
  if (reply.status == 401) {
    fail(parts, relay, tokenRefused(relay.endpoint.tokenSource), waiting,
         output::kTokenRefused);
    return {};
  }
  if (reply.oversized) {
    fail(parts, relay, tooLarge(status), waiting);
    return {};
  }
  if (reply.body.empty()) {
    // Silence answers a message of notifications and responses alone; a
    // request would wait for ever.
    const bool accepted =
        reply.status >= 200 && reply.status <= 299 && waiting.empty();
    if (!accepted) {
      fail(parts, relay, "Tessaril answered HTTP " + status + " with no body.",
           waiting);
    }
    return {};
  }
  json::Answer answer = json::readAnswer(reply.body, parser);
  if (!answer.valid) {
    fail(parts, relay,
         "Tessaril answered HTTP " + status + ": " +
             text::excerpt(reply.body.view(), kExcerptBytes,
                           relay.endpoint.token),
         waiting);
    return {};
  }
  // The body is no longer needed; free it before writing a large answer.
  reply.body = json::Padded();
  deliver(parts, relay, answer, reply.headers, mayWait);
  owe(parts, relay, status,
      "Tessaril answered HTTP " + status +
          " without an answer for this "
          "request.");
  return {};
}

void sessionLost(const Parts& parts, Relay& relay) {
  owe(parts, relay, "404",
      "Tessaril's MCP session ended (the browser may have restarted), and "
      "tessaril-mcp could not open a new one like it. Start the session "
      "again.");
}

}  // namespace tessaril::relay
