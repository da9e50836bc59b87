#include "relay/forward.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config/endpoints.h"
#include "json/message.h"
#include "output/channels.h"
#include "output/replies.h"
#include "relay/exchange.h"

namespace tessaril::relay {
namespace {

// The steps before the exchange. Nothing when the message is settled
// already (not JSON, or no usable endpoint).
Held prepare(const Parts& parts, const json::Message& parsed,
             json::Padded& line, json::Parser& parser) {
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
    return nullptr;
  }
  std::vector<std::string> ids = json::requestIDs(parsed);
  const bool initialize = !parsed.isBatch && parsed.entries.size() == 1 &&
                          parsed.entries.front().isInitialize;
  auto resolved = config::endpoints(parts.environment, parts.configPath, parser,
                                    &parts.urls);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::fail(parts.channels, output::kNotRelayed, problem->message, ids);
    return nullptr;
  }
  return std::make_shared<Relay>(
      std::move(ids), initialize, parsed.isBatch,
      std::move(std::get<config::Endpoint>(resolved)),
      std::make_shared<const std::string>(std::move(line).release()));
}

}  // namespace

Incoming read(json::Padded line, json::Parser& parser) {
  json::Message parsed = json::readMessage(line, parser);
  return Incoming{std::move(line), std::move(parsed)};
}

void forward(const Parts& parts, Incoming message, json::Parser& parser,
             const Resume& resume, std::function<void()> finished) {
  // The cancelled request gets no answer; the cancellation itself goes to
  // the server like any notification.
  for (const json::Entry& entry : message.parsed.entries) {
    if (entry.isCancellation && entry.cancelledID) {
      parts.inFlight.cancel(*entry.cancelledID);
    }
  }
  Held relay = prepare(parts, message.parsed, message.line, parser);
  if (!relay) {
    finished();
    return;
  }
  parts.inFlight.add(relay->ids, relay);
  finished = [inFlight = &parts.inFlight, relay,
              finished = std::move(finished)] {
    inFlight->remove(relay->ids, relay.get());
    finished();
  };
  start(parts, std::move(relay), std::nullopt, resume, std::move(finished));
}

}  // namespace tessaril::relay
