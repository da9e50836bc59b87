// The requests whose answers are awaited, by id, so that the agent can
// cancel one: by MCP's rules a cancelled request gets no answer, and the
// bridge stops waiting for it. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaril::relay {

struct Relay;

class InFlight {
 public:
  void add(const std::vector<std::string>& ids,
           const std::shared_ptr<Relay>& relay);
  void remove(const std::vector<std::string>& ids, const Relay* relay);

  // Nothing is written for request `id` any more; once no request of its
  // relay is left waiting, that relay's exchange ends.
  void cancel(const std::string& id);

 private:
  // Guards `relays_`; released before a relay's own lock is taken.
  std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<Relay>> relays_;
};

}  // namespace tessaril::relay
