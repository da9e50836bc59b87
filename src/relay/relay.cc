#include "relay/relay.h"

namespace tessaril::relay {

Delivery Relay::take(json::Answer& answer) {
  os::MutexLock hold(&mutex_);
  Delivery delivery{pairing_.take(answer), false};
  // Nothing more is awaited: the exchange ends, though its stream may be
  // kept open.
  if (pairing_.settled()) stop_.store(true);
  delivery.opensSession = initialize_ && answer.resultIsObject &&
                          !answer.isBatch && pairing_.answered(ids_.front());
  return delivery;
}

Waiting Relay::waiting() const {
  os::MutexLock hold(&mutex_);
  return pairing_.waiting();
}

void Relay::cancel(const std::string& id) {
  os::MutexLock hold(&mutex_);
  pairing_.drop(id);
  if (pairing_.settled()) stop_.store(true);
}

Relay::Queued Relay::queueEvent(json::Padded& data,
                                const link::Headers& headers, bool large,
                                output::Channel& announce) {
  os::MutexLock hold(&eventsMutex_);
  if (!draining_ && !large) return Queued::no;
  // Announced under the lock, before a drainer can take it and say it has
  // arrived.
  announce.expect(data.size());
  queued_.push_back(Event{std::move(data), headers});
  if (draining_) return Queued::yes;
  draining_ = true;
  return Queued::first;
}

Relay::Drained Relay::takeEvents() {
  os::MutexLock hold(&eventsMutex_);
  Drained drained;
  if (queued_.empty()) {
    draining_ = false;
    drained.after = std::move(after_);
    after_ = nullptr;
    return drained;
  }
  drained.events.swap(queued_);
  return drained;
}

}  // namespace tessaril::relay
