// The relays under way: by the ids of the requests whose answers they
// await, so that the agent can cancel one (by MCP's rules a cancelled
// request gets no answer, and the bridge stops waiting for it), and those
// that await nothing, whose streams the server may keep open for messages
// of its own until the agent goes. Thread-safe; its lock is let go before
// a relay's own is taken.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/mutex.h"

namespace tessaril::relay {

class Relay;

class InFlight {
 public:
  // `ids` empty: a relay that awaits no answer.
  void add(const std::vector<std::string>& ids,
           const std::shared_ptr<Relay>& relay) EXCLUDES(mutex_);
  void remove(const std::vector<std::string>& ids, const Relay* relay)
      EXCLUDES(mutex_);

  // Nothing is written for request `id` any more; once no request of its
  // relay is left waiting, that relay's exchange ends.
  void cancel(const std::string& id) EXCLUDES(mutex_);

  // The agent has ended its input: the exchanges of relays that await no
  // answer end, rather than hold the run open as long as the server keeps
  // their streams.
  void inputEnded() EXCLUDES(mutex_);

 private:
  os::Mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<Relay>> relays_
      GUARDED_BY(mutex_);
};

}  // namespace tessaril::relay
