// One event loop of the HTTP session: a poller, the library's multi handle
// with the sockets and timers it asks for, and the exchanges under way,
// admitted a few at a time so that a burst reuses connections, and never
// more than the loop's share of connections. A loop runs on a thread of its
// own, or, one turn at a time, on a thread that lends itself to the session
// (`lend`, `turn`). Exchanges reach it from any thread through `post`;
// everything else runs on its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "link/admission.h"
#include "link/transfer.h"
#include "os/poller.h"

namespace tessaril::link {

class Loop {
 public:
  explicit Loop(std::size_t maxConnections);
  ~Loop();  // ends what is still under way; each reports a problem
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Before the loop is first used.
  void setMaxConnections(std::size_t most) { admission_.setMost(most); }

  // Any thread, to a loop with a thread of its own, which starts on first
  // use. False when the loop could not be made (descriptors or threads
  // exhausted); the transfer is then left to the caller, and the next post
  // tries again.
  bool post(Transfer* t);

  // On a thread that runs this loop itself, turn by turn. `lend` first:
  // false when the loop could not be made. `turn` moves every exchange
  // along and waits for their sockets, a wake-up, or `inputFd` (none when
  // negative) to become readable; it does not wait when exchanges ended.
  // True when `inputFd` can be read once without blocking. `unwatch` once
  // the thread stops taking turns.
  bool lend();
  bool turn(int inputFd);
  void unwatch();
  // On that thread: whether this loop takes more exchanges before others
  // share the work, and taking one.
  bool hasRoom() const;
  void hold(Transfer* t);

  // Any thread: the loop's wait ends soon.
  void wake();

 private:
  using Clock = std::chrono::steady_clock;

  bool open(bool ownThread);
  bool opened(bool ownThread);
  void release();  // what a failed open made
  void run();
  // One pass; false once a loop with its own thread is to stop.
  bool pass(int inputFd, bool& readable);
  bool step();
  void admit();
  int waitMs() const;
  void launch(Transfer* t);
  void resumeHeld();
  void finish(Transfer* t, CURLcode code);
  bool collect();
  void abandon(Transfer* t);
  void abandonAll();

  static int onSocket(CURL*, curl_socket_t s, int what, void* user,
                      void*) noexcept;
  static curl_socket_t onOpen(void* user, curlsocktype,
                              curl_sockaddr* address) noexcept;
  static int onClose(void* user, curl_socket_t s) noexcept;
  static int onTimer(CURLM*, long ms, void* user) noexcept;

  std::mutex opening_;
  std::atomic<bool> usable_{false};  // made
  std::unique_ptr<os::Poller> poller_;
  CURLM* multi_ = nullptr;
  std::thread thread_;  // none for the loop a serving thread runs

  std::mutex mutex_;  // guards `incoming_` and `stopping_`
  std::vector<Transfer*> incoming_;
  bool stopping_ = false;

  // Owned by the thread that runs the loop.
  std::vector<CURL*> spareHandles_;
  std::unordered_set<Transfer*> active_;
  std::vector<Transfer*> taken_;
  // Event streams held back while the agent reads what came before; let
  // go, or ended when cancelled, at the start of a pass.
  std::vector<Transfer*> held_;
  int inputFd_ = -1;   // watched for the lending thread
  long timerMs_ = -1;  // what the library last asked for; -1: no timer
  Clock::time_point timerAt_;

  // Transfers wait here for `admission_` to let them through.
  std::deque<Transfer*> waiting_;
  Admission admission_;
  // Reads what the exchanges of this loop bring, in their handlers.
  json::Parser parser_;
};

}  // namespace tessaril::link
