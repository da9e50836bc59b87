// How many of a loop's exchanges go out at once. A burst of quick requests
// should reuse a few connections instead of opening one each, so only a few
// go at first and the rest wait. When nothing has ended for a while, the
// server is busy with slow requests, and the number doubles, as often as it
// takes, up to the loop's share of connections: a burst of slow requests is
// soon all under way. Time is handed in, so the rule can be tried without
// waiting for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace tessaril::link {

// Exchanges a loop runs at once before later ones wait for a connection.
inline constexpr std::size_t kBaseConnections = 16;

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the queue waits without any exchange ending before it lets
  // more through.
  static constexpr auto kPatience = std::chrono::milliseconds(10);

  explicit Admission(std::size_t most);

  // Before the first exchange: the loop's share of connections.
  void setMost(std::size_t most);
  std::size_t most() const { return most_; }

  // The first exchange joins an empty queue: the patience starts now.
  void startWaiting(Clock::time_point now) { lastProgress_ = now; }
  // An exchange ended; `queued` says whether others still wait.
  void ended(Clock::time_point now, std::size_t active, bool queued);
  // How many may be under way now, with `active` under way and others
  // queued.
  std::size_t allowed(Clock::time_point now, std::size_t active);
  // When the patience of a queue runs out, if room remains for it.
  Clock::time_point patienceEnds() const { return lastProgress_ + kPatience; }

 private:
  std::size_t most_;
  std::size_t limit_ = kBaseConnections;
  Clock::time_point lastProgress_ = Clock::now();
};

}  // namespace tessaril::link
