// What one message's relay shares with threads outside its own steps: the
// pairing of answers with its requests (which a cancellation from the agent
// may change at any time), the events of its stream that wait for the work
// queue, and the two flags its exchange reads. Thread-safe: any thread may
// call anything; each lock is held only to take or change what it guards,
// never while anything is written or sent.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/answer.h"
#include "json/padded.h"
#include "json/parser.h"
#include "link/send.h"
#include "os/mutex.h"
#include "output/channels.h"
#include "relay/pairing.h"

namespace tessaril::relay {

// A step of a relay, run with its thread's parser.
using Work = std::function<void(json::Parser&)>;

// What of an answer goes to the agent.
struct Delivery {
  Taken taken;
  // The answer is the result of the message's "initialize": it opened a
  // session, which must be known before the answer is out.
  bool opensSession = false;
};

// An event of a stream that waits for the work queue.
struct Event {
  json::Padded data;
  link::Headers headers;
};

class Relay {
 public:
  // `ids`: the message's requests, compact JSON text each; none for a
  // message of notifications. `batch`: the message was a batch.
  // `initialize`: it is a single "initialize" request.
  Relay(std::vector<std::string> ids, bool batch, bool initialize)
      : ids_(ids), initialize_(initialize), pairing_(std::move(ids), batch) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const std::vector<std::string>& ids() const { return ids_; }
  bool initialize() const { return initialize_; }

  // Takes what of `answer` pairs, so that a request is answered at most
  // once whatever a cancellation does meanwhile; the caller writes it.
  // Once nothing more is awaited, the exchange is told to stop.
  Delivery take(json::Answer& answer) EXCLUDES(mutex_);
  Waiting waiting() const EXCLUDES(mutex_);
  // The agent cancelled request `id`: nothing is written for it any more.
  void cancel(const std::string& id) EXCLUDES(mutex_);

  // Ends an exchange that awaits nothing once its stream's events pause:
  // the agent has ended its input, and nobody is left to act on them.
  void inputEnded() { endStream_.store(true); }
  // For link::Request::stop and ::endStream; they live as long as this.
  const std::atomic<bool>& stop() const { return stop_; }
  const std::atomic<bool>& endStream() const { return endStream_; }

  // Events keep their order: once one is queued (it is `large`, or others
  // wait before it), every later one is queued behind it. `announce` hears
  // of its size before a drainer can take it. `first`: the caller must now
  // start a drainer, which calls takeEvents until it gets none.
  enum class Queued { no, yes, first };
  Queued queueEvent(json::Padded& data, const link::Headers& headers,
                    bool large, output::Channel& announce)
      EXCLUDES(eventsMutex_);
  // The events queued since the last call. None: the drainer's work is
  // over, and `after` is what waited for it (see afterEvents), if anything.
  struct Drained {
    std::vector<Event> events;
    Work after;
  };
  Drained takeEvents() EXCLUDES(eventsMutex_);
  // While a drainer is at work, keeps `make()` to run once it is done and
  // gives true; else makes nothing and gives false. `make` runs under the
  // lock: it builds the step, nothing more.
  template <typename MakeWork>
  bool afterEvents(MakeWork&& make) EXCLUDES(eventsMutex_) {
    os::MutexLock hold(&eventsMutex_);
    if (!draining_) return false;
    after_ = make();
    return true;
  }

 private:
  const std::vector<std::string> ids_;
  const bool initialize_;

  mutable os::Mutex mutex_;
  Pairing pairing_ GUARDED_BY(mutex_);

  os::Mutex eventsMutex_;
  // A vector, not a deque: a deque allocates as it is made, and every relay
  // has one of these, though few streams ever queue.
  std::vector<Event> queued_ GUARDED_BY(eventsMutex_);
  bool draining_ GUARDED_BY(eventsMutex_) = false;
  Work after_ GUARDED_BY(eventsMutex_);

  // Nothing more is awaited, every request having been answered or
  // cancelled: a stream the server keeps open after its last answer would
  // otherwise hold the relay, and what waits behind it, for the whole
  // time-out.
  std::atomic<bool> stop_{false};
  std::atomic<bool> endStream_{false};
};

}  // namespace tessaril::relay
