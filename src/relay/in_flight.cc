/*
 * Files each relay under the ids of the requests it awaits, holding weak pointers so a
 * cancellation or the end of input reaches live relays without keeping them alive. A relay with no
 * ids is filed under the empty key, which no real id takes.
 */
#include "relay/in_flight.h"

#include "relay/relay.h"

namespace tessaril::relay {

namespace {

// No request id is empty: ids are compact JSON text.
const std::vector<std::string> kAwaitsNothing = {""};

}  // namespace

void InFlight::add(const std::vector<std::string>& ids,
                   const std::shared_ptr<Relay>& relay) {
  os::MutexLock hold(&mutex_);
  for (const std::string& id : ids.empty() ? kAwaitsNothing : ids) {
    relays_.emplace(id, relay);
  }
}

void InFlight::remove(const std::vector<std::string>& ids, const Relay* relay) {
  os::MutexLock hold(&mutex_);
  for (const std::string& id : ids.empty() ? kAwaitsNothing : ids) {
    auto [from, to] = relays_.equal_range(id);
    for (auto at = from; at != to; ++at) {
      const auto held = at->second.lock();
      if (held == nullptr || held.get() == relay) {
        // Erases one entry per id and stops, since erasing invalidates `at`; an expired entry
        // counts as a match, so dead relays are pruned along the way.
        relays_.erase(at);
        break;
      }
    }
  }
}

void InFlight::cancel(const std::string& id) {
  std::vector<std::shared_ptr<Relay>> found;
  {
    os::MutexLock hold(&mutex_);
    auto [from, to] = relays_.equal_range(id);
    for (auto at = from; at != to; ++at) {
      if (auto held = at->second.lock()) found.push_back(std::move(held));
    }
  }
  // Relays are cancelled after the lock is let go, so Relay::cancel never runs under this map's
  // lock.
  for (const auto& relay : found) relay->cancel(id);
}

void InFlight::inputEnded() {
  os::MutexLock hold(&mutex_);
  auto [from, to] = relays_.equal_range(kAwaitsNothing.front());
  for (auto at = from; at != to; ++at) {
    if (auto held = at->second.lock()) held->inputEnded();
  }
}

}  // namespace tessaril::relay
