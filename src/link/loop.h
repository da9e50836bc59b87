// One event loop of the HTTP session, in the shape of the library's
// multi-socket interface: a poller, the library's multi handle with the
// sockets and timer it asks for, and the exchanges under way, admitted a
// few at a time so that a burst reuses connections, and never more than the
// loop's share of connections. A Loop does nothing by itself: its owner
// calls `pass` again and again on one thread (a LoopThread, or the serving
// thread between reads of its input). Everything but `wake` runs on that
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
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

  // Before the loop is opened.
  void setMaxConnections(std::size_t most) { admission_.setMost(most); }

  // Makes the poller and the multi handle; made on first use, so that a
  // loop that is never needed costs no descriptor. False when they could
  // not be made (descriptors exhausted): nothing of them is kept, and the
  // next open tries again. `close` undoes an open before the loop took any
  // exchange, while no other thread can wake it.
  bool open();
  void close();

  // Whether this loop takes more exchanges before others share the work.
  bool hasRoom() const;
  // Carries `t` from the next pass on; it waits there until admitted.
  void take(Transfer* t);

  // One pass: lets paused streams go on, admits what waits, waits once for
  // the sockets, the library's timer, a wake-up or `fd` (none when
  // negative) to become readable, hands what is ready to the library, and
  // reaps the exchanges that ended, each to its `done`. It does not wait
  // when an exchange ended before the wait, so that the caller looks at its
  // own work first. True when `fd` can be read once without blocking.
  bool pass(int fd = -1);

  // Ends every exchange it carries: each reports that the bridge is
  // shutting down.
  void abandon();

  // Any thread: the current or next pass's wait ends soon. Nothing before
  // the loop is open.
  void wake();

 private:
  using Clock = std::chrono::steady_clock;

  bool advance();
  void admit();
  int waitMs() const;
  void launch(Transfer* t);
  void resumePaused();
  void finish(Transfer* t, CURLcode code);
  bool reap();
  void abandon(Transfer* t);

  static int onSocket(CURL*, curl_socket_t s, int what, void* user,
                      void*) noexcept;
  static curl_socket_t onOpen(void* user, curlsocktype,
                              curl_sockaddr* address) noexcept;
  static int onClose(void* user, curl_socket_t s) noexcept;
  static int onTimer(CURLM*, long ms, void* user) noexcept;

  // Set once `poller_` and `multi_` are made; `wake` reads it from any
  // thread.
  std::atomic<bool> open_{false};
  std::unique_ptr<os::Poller> poller_;
  CURLM* multi_ = nullptr;

  std::vector<CURL*> spareHandles_;
  std::unordered_set<Transfer*> active_;
  // Event streams paused while the agent reads what came before; let go,
  // or ended when stopped, at the start of a pass.
  std::vector<Transfer*> paused_;
  long timerMs_ = -1;  // what the library last asked for; -1: no timer
  Clock::time_point timerAt_;

  // Transfers wait here for `admission_` to let them through.
  std::deque<Transfer*> waiting_;
  Admission admission_;
  // Reads what the exchanges of this loop bring, in their handlers.
  json::Parser parser_;
};

}  // namespace tessaril::link
