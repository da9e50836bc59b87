// One relay's exchanges with the server: the POST of the message, and the
// GET that resumes its event stream when the stream broke before every
// request was answered. Answers are delivered as they come: a JSON body
// when the exchange ends, each event of a stream as soon as it is
// complete.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "json/padded.h"
#include "link/session.h"
#include "relay/forward.h"
#include "relay/pairing.h"

namespace tessaril::relay {

// What a relay keeps while its exchanges are under way. The handler of a
// stream's events and the end of the exchange share it; they run one after
// the other, never at once.
struct Relay {
  Relay(std::vector<std::string> requestIDs, bool opensSession, bool batch,
        config::Endpoint to, std::shared_ptr<const std::string> bytes)
      : ids(requestIDs),
        initialize(opensSession),
        endpoint(std::move(to)),
        message(std::move(bytes)),
        pairing(std::move(requestIDs), batch) {}

  const std::vector<std::string> ids;
  const bool initialize;  // a single "initialize" request
  const config::Endpoint endpoint;
  const std::shared_ptr<const std::string> message;  // as the agent wrote it
  // The session the message was last sent with; it was posted again in a
  // new session already when `reposted`.
  std::shared_ptr<const link::McpState> sentWith;
  bool reposted = false;
  // Guards `pairing`: the agent may cancel a request at any time. Held
  // only to take or drop answers, never while anything is written.
  std::mutex lock;
  Pairing pairing;
  bool resumed = false;  // its stream was resumed once already
  // Events of a stream waiting for the work queue, in order: once one is
  // large enough to be handed over, those after it follow it there.
  struct Events {
    // Guards the three below; held only to queue or take events.
    std::mutex lock;
    // A vector, not a deque: a deque allocates as it is made, and every
    // relay makes one of these, though few streams ever queue.
    std::vector<std::pair<json::Padded, link::Headers>> queued;
    bool draining = false;  // a work item writes them
    std::function<void(json::Parser&)> afterDraining;  // the exchange's end
  } events;

  // Ends the exchange: nothing more is awaited, every request having been
  // answered or cancelled. A stream the server keeps open after its last
  // answer would otherwise hold the relay, and what waits behind it, for
  // the whole time-out.
  std::atomic<bool> stop{false};
  // Ends an event stream of a relay that awaits nothing once the agent has
  // ended its input: the server's messages on it have nobody to act on
  // them, and the run would wait for the stream.
  std::atomic<bool> endStream{false};
};

using Held = std::shared_ptr<Relay>;

// Posts the message (or, with `lastEventID`, resumes its event stream with
// a GET) and returns; `finished` runs once the relay has ended and its
// output is written.
void start(const Parts& parts, Held relay,
           std::optional<std::string> lastEventID, const Resume& resume,
           std::function<void()> finished);

}  // namespace tessaril::relay
