// Scripted servers that hold a connection open: a gate that lets a handler
// go on only once the test says so, and event streams that stay open after
// their events, as servers do that keep an answer's stream for later
// messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/script_server.h"

namespace tessaril::test {

// Something a server's handler waits for, a while at most: the test's
// next step, or a request that must not come.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once open; false when `patience` ran out first.
  bool await(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, patience, [&] { return open_; });
  }
  // For at most 20 s, so that a test that fails still ends.
  bool wait() { return await(std::chrono::seconds(20)); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens its gate when it goes. Made after the server, it goes first, so
// that the server's threads are free before the server waits for them.
class OpensOnExit {
 public:
  explicit OpensOnExit(Gate& gate) : gate_(gate) {}
  ~OpensOnExit() { gate_.open(); }
  OpensOnExit(const OpensOnExit&) = delete;
  OpensOnExit& operator=(const OpensOnExit&) = delete;

 private:
  Gate& gate_;
};

// An event stream of `events` that stays open after them: silent until
// `silentUntil` opens, or, without a gate, with a comment every 100 ms for
// up to 30 s, which ends as soon as the client has gone.
inline Answer heldOpen(std::vector<std::string> events,
                       Gate* silentUntil = nullptr) {
  Answer a = test::events(std::move(events));
  const std::size_t held = a.pieces.size();
  if (silentUntil != nullptr) {
    a.pieces.push_back(": never sent\n\n");
    a.beforePiece = [held, silentUntil](std::size_t i) {
      return i < held || (silentUntil->wait(), false);
    };
    return a;
  }
  a.pieces.resize(held + 300, ": keep-alive\n\n");
  a.beforePiece = [held](std::size_t i) {
    if (i >= held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  };
  return a;
}

}  // namespace tessaril::test
