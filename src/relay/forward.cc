// One message's relay, in the order its steps run:
//
//   forward        its cancellations taken, its endpoint resolved
//   startExchange  the POST of the message, or the GET that resumes its
//                  stream
//   onEvent        each event of a stream, written once it is complete
//   onReply        the exchange has ended: settled here or on the work queue
//   settle         the verdict on the reply (verdict.h), carried out: write
//                  the answer, fail what is left, resume, reopen or finish
//   finish         out of the relays in flight; the caller's `finished`
//
// The steps of one message run one after another, never two at once, on
// whichever thread carries each; only its Relay is reached from outside
// them (a cancellation, the end of input), under the Relay's own locks.
#include "relay/forward.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config/endpoints.h"
#include "link/send.h"
#include "output/channels.h"
#include "output/replies.h"
#include "relay/end.h"
#include "relay/reopen.h"
#include "relay/server_stream.h"
#include "relay/verdict.h"

namespace tessaril::relay {
namespace {

// Answers and events this large or larger are read and written on the
// work queue.
constexpr std::size_t kOffloadBytes = 64 * 1024;

// One message on its way from its line to its last answer.
struct Journey {
  Journey(const Parts& parts, const Offload& offload,
          std::vector<std::string> ids, bool batch, bool initialize,
          config::Endpoint endpoint, std::string message,
          std::function<void()> finished)
      : parts(parts),
        offload(offload),
        relay(std::move(ids), batch, initialize),
        endpoint(std::move(endpoint)),
        message(std::make_shared<const std::string>(std::move(message))),
        finished(std::move(finished)) {}

  const Parts parts;
  const Offload& offload;
  Relay relay;
  const config::Endpoint endpoint;
  const std::shared_ptr<const std::string> message;  // as the agent wrote it
  const std::function<void()> finished;
  // The session the message was last posted with.
  std::shared_ptr<const link::McpState> sentWith;
  bool resumed = false;   // its stream was resumed once already
  bool reposted = false;  // it was posted again in a new session
};
using JourneyPtr = std::shared_ptr<Journey>;

std::string parseError(const json::Message& parsed);
void startExchange(const JourneyPtr&, std::optional<std::string> lastEventID);
void onEvent(const JourneyPtr&, json::Padded, const link::Headers&,
             json::Parser&);
void drainEvents(const JourneyPtr&, json::Parser&);
void onReply(const JourneyPtr&, link::Reply&&, json::Parser&);
void settle(const JourneyPtr&, link::Reply&, bool mayWait, json::Parser&);
void deliver(Journey&, json::Answer&, const link::Headers&, bool mayWait);
void finish(const JourneyPtr&);

}  // namespace

Incoming read(json::Padded line, json::Parser& parser) {
  json::Message parsed = json::readMessage(line, parser);
  return Incoming{std::move(line), std::move(parsed)};
}

void forward(const Parts& parts, Incoming message, json::Parser& parser,
             const Offload& offload, std::function<void()> finished) {
  const json::Message& parsed = message.parsed;
  // The cancelled request gets no answer; the cancellation itself goes to
  // the server like any notification.
  for (const json::Entry& entry : parsed.entries) {
    if (entry.isCancellation && entry.cancelledID) {
      parts.inFlight.cancel(*entry.cancelledID);
    }
  }
  if (!parsed.valid) {
    output::writeLine(parts.channels, parseError(parsed));
    finished();
    return;
  }
  std::vector<std::string> ids = json::requestIDs(parsed);
  auto resolved = config::endpoints(parts.environment, parts.configPath, parser,
                                    &parts.urls);
  if (auto* problem = std::get_if<config::ConfigProblem>(&resolved)) {
    output::fail(parts.channels, output::kNotRelayed, problem->message, ids);
    finished();
    return;
  }
  auto journey = std::make_shared<Journey>(
      parts, offload, std::move(ids), parsed.isBatch,
      !parsed.isBatch && parsed.entries.size() == 1 &&
          parsed.entries.front().isInitialize,
      std::move(std::get<config::Endpoint>(resolved)),
      std::move(message.line).release(), std::move(finished));
  parts.inFlight.add(journey->relay.ids(),
                     std::shared_ptr<Relay>(journey, &journey->relay));
  startExchange(journey, std::nullopt);
}

namespace {

std::string parseError(const json::Message& parsed) {
  return parsed.deepID
             ? output::failure(*parsed.deepID, output::kParseError,
                               "Parse error: tessaril-mcp reads messages "
                               "nested up to " +
                                   std::to_string(json::kMaxDepth) +
                                   " levels deep.")
             : output::failure("null", output::kParseError,
                               "Parse error: tessaril-mcp reads one JSON-RPC "
                               "message per line.");
}

void startExchange(const JourneyPtr& journey,
                   std::optional<std::string> lastEventID) {
  Journey& j = *journey;
  const bool resuming = lastEventID.has_value();
  // An "initialize" opens a session of its own: it never carries the
  // headers of one the server may have forgotten.
  auto mcp = j.relay.initialize() ? std::make_shared<const link::McpState>()
                                  : j.parts.mcp.current();
  if (!resuming) j.sentWith = mcp;
  link::sendAsync(
      j.parts.http, resuming ? "GET" : "POST", resuming ? nullptr : j.message,
      link::Addressee{j.endpoint.url, j.endpoint.token, std::move(mcp),
                      std::move(lastEventID)},
      j.parts.timeout,
      [journey](link::Reply&& reply, json::Parser& parser) {
        onReply(journey, std::move(reply), parser);
      },
      // The flags live as long as the journey, which the handlers hold.
      link::Hooks{
          [journey](json::Padded data, const link::Headers& headers,
                    json::Parser& parser) {
            onEvent(journey, std::move(data), headers, parser);
          },
          std::shared_ptr<const std::atomic<bool>>(journey, &j.relay.stop()),
          std::shared_ptr<const std::atomic<bool>>(journey,
                                                   &j.relay.endStream())});
}

// Each event goes out as soon as it is complete, so that progress reaches
// the agent during a call: a small one on the thread that carries the
// stream, a large one (and every one after it) on the work queue, like a
// large answer. Waiting there, it waits for the agent as much as what is in
// the channel: the stream is held back for it too.
void onEvent(const JourneyPtr& journey, json::Padded data,
             const link::Headers& headers, json::Parser& parser) {
  Journey& j = *journey;
  switch (j.relay.queueEvent(data, headers, data.size() >= kOffloadBytes,
                             j.parts.channels.out)) {
    case Relay::Queued::first:
      j.offload(
          [journey](json::Parser& parser) { drainEvents(journey, parser); });
      return;
    case Relay::Queued::yes:
      return;
    case Relay::Queued::no:
      break;
  }
  json::Answer answer = json::readAnswer(data, parser);
  if (answer.valid) deliver(j, answer, headers, false);
}

// Writes the queued events in order, then runs what waited for them.
void drainEvents(const JourneyPtr& journey, json::Parser& parser) {
  Journey& j = *journey;
  for (;;) {
    Relay::Drained drained = j.relay.takeEvents();
    if (drained.events.empty()) {
      if (drained.after) drained.after(parser);
      return;
    }
    for (Event& event : drained.events) {
      const std::size_t size = event.data.size();
      json::Answer answer = json::readAnswer(event.data, parser);
      event.data = json::Padded();
      if (answer.valid) deliver(j, answer, event.headers, true);
      j.parts.channels.out.arrived(size);
    }
  }
}

// The exchange has ended. The verdict waits for the events before it. A
// small answer costs less to settle here than to hand over; a large one
// would hold up every other exchange while it is encoded.
void onReply(const JourneyPtr& journey, link::Reply&& reply,
             json::Parser& parser) {
  auto later = [&] {
    return Work(
        [journey, reply = std::move(reply)](json::Parser& parser) mutable {
          settle(journey, reply, true, parser);
        });
  };
  if (journey->relay.afterEvents(later)) return;
  if (reply.body.size() < kOffloadBytes) {
    settle(journey, reply, false, parser);
    return;
  }
  journey->offload(later());
}

// `mayWait`: this thread may wait for the agent to read.
void settle(const JourneyPtr& journey, link::Reply& reply, bool mayWait,
            json::Parser& parser) {
  Journey& j = *journey;
  ReadReply read = readReply(reply, parser);
  History history{j.relay.initialize(), j.sentWith && j.sentWith->sessionID,
                  j.resumed, j.reposted, false};
  // Asked only when it can matter: it takes the MCP session's lock.
  history.canReopen =
      read.facts.forgotSession && j.parts.mcp.initializeMessage() != nullptr;
  Verdict verdict = judge(read.facts, j.relay.waiting(), history, j.endpoint,
                          j.parts.timeout);
  switch (verdict.step) {
    case Verdict::Step::writeAnswer:
      // The body is no longer needed; free it before writing a large answer.
      reply.body = json::Padded();
      deliver(j, read.answer, reply.headers, mayWait);
      verdict.failure =
          leftByAnswer(j.relay.waiting(), reply.status, j.endpoint.token);
      [[fallthrough]];
    case Verdict::Step::finish:
      if (const auto& f = verdict.failure) {
        output::fail(j.parts.channels, f->code, f->message, f->ids);
      }
      finish(journey);
      return;
    case Verdict::Step::resumeStream:
      j.resumed = true;
      startExchange(journey, std::move(verdict.lastEventID));
      return;
    case Verdict::Step::reopenSession:
      j.reposted = true;
      reopen(j.parts, j.endpoint, j.sentWith, parser, [journey](bool opened) {
        if (opened) {
          startExchange(journey, std::nullopt);
          return;
        }
        Journey& j = *journey;
        if (const auto f =
                leftByLostSession(j.relay.waiting(), j.endpoint.token)) {
          output::fail(j.parts.channels, f->code, f->message, f->ids);
        }
        finish(journey);
      });
      return;
  }
}

// One answer, a JSON body or one event's data: what pairs is written, after
// the MCP session is learnt from the answer to "initialize".
void deliver(Journey& j, json::Answer& answer, const link::Headers& headers,
             bool mayWait) {
  Delivery delivery = j.relay.take(answer);
  std::shared_ptr<const link::McpState> givenUp;
  std::optional<std::string> opened;
  if (delivery.opensSession) {
    // Both values change together, before the answer is out, so that every
    // later request carries the session the agent has just been told of.
    opened = headers.find("Mcp-Session-Id");
    givenUp = j.parts.mcp.learn({opened, std::move(answer.protocolVersion)},
                                j.message);
  }
  writeTaken(j.parts.channels, delivery.taken, j.endpoint.token, mayWait);
  // The agent opened a session anew: the one it leaves is over.
  endGivenUp(j.parts, j.endpoint, givenUp, opened);
  // No thread for the server's stream until there is a session to follow,
  // and none started before the answer that opened it is out.
  if (opened) {
    j.parts.mcp.onFirstSession(
        [&parts = j.parts] { followServerStream(parts); });
  }
}

void finish(const JourneyPtr& journey) {
  journey->parts.inFlight.remove(journey->relay.ids(), &journey->relay);
  journey->finished();
}

}  // namespace
}  // namespace tessaril::relay
