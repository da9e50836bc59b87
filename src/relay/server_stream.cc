#include "relay/server_stream.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "config/endpoints.h"
#include "json/answer.h"
#include "link/send.h"
#include "link/timeouts.h"
#include "output/channels.h"
#include "relay/pairing.h"

namespace tessaril::relay {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLongestBackOff{30000};
constexpr milliseconds kLongWait{std::chrono::hours(24)};
constexpr milliseconds kSettling{100};

// Follows the stream of one session until it ends, or the server shows it
// has none. Returns when the session is no longer the current one.
void follow(const Parts& parts,
            const std::shared_ptr<const link::McpState>& session) {
  std::optional<std::string> lastEventID;
  milliseconds backOff = kFirstBackOff;
  json::Parser parser;  // for the configuration; events come with their own
  // No request waits for what comes here.
  Pairing unpaired({});
  // A stream of a session given up for another ends with it.
  const auto ended = parts.mcp.endsWith(session);
  while (parts.mcp.current() == session) {
    auto resolved = config::endpoints(parts.environment, parts.configPath,
                                      parser, &parts.urls);
    if (auto* endpoint = std::get_if<config::Endpoint>(&resolved)) {
      const std::string token = endpoint->token;
      bool heard = false;
      link::Hooks hooks;
      hooks.onEvent = [&](json::Padded data, const link::Headers&,
                          json::Parser& reader) {
        json::Answer answer = json::readAnswer(data, reader);
        if (!answer.valid) return;
        heard = true;
        Taken taken = unpaired.take(answer);
        writeTaken(parts.channels, taken, token);
      };
      hooks.stop = ended;
      // Quiet for long stretches by nature: it may wait as long as any
      // exchange.
      const link::Reply reply = link::send(
          parts.http, "GET", nullptr,
          link::Addressee{endpoint->url, endpoint->token, session, lastEventID},
          link::kLongestTimeout, std::move(hooks));
      const bool success = reply.status >= 200 && reply.status <= 299;
      if (reply.status == 405 || (success && !reply.eventStream)) {
        // The server has none. Anything else (a stream that ended, even
        // before its first byte, a refusal, no answer) is tried again.
        parts.mcp.awaitChange(session, kLongWait);
        return;
      }
      if (reply.lastEventID) lastEventID = reply.lastEventID;
      if (heard) backOff = kFirstBackOff;
    }
    parts.mcp.awaitChange(session, backOff);
    backOff = std::min(backOff * 2, kLongestBackOff);
  }
}

}  // namespace

void followServerStream(const Parts& parts) {
  std::thread([parts] {
    // Started once a session is open: that one is the first to follow.
    auto seen = parts.mcp.current();
    for (bool first = true;; first = false) {
      if (!first) seen = parts.mcp.awaitChange(seen, kLongWait);
      // The answer that opened the session, and the agent's first requests,
      // go out before the stream's GET competes with them.
      if (seen->sessionID) seen = parts.mcp.awaitChange(seen, kSettling);
      if (seen->sessionID) follow(parts, seen);
    }
  }).detach();
}

}  // namespace tessaril::relay
