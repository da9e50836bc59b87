// A thread that runs passes of one Loop, for exchanges posted from any
// thread: it owns the queue they arrive in and the flag that stops it. The
// loop and the thread are made on the first post, so that a thread that is
// never needed costs nothing; a post that finds descriptors or threads
// exhausted fails, and the next one tries again. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "link/loop.h"
#include "os/mutex.h"

namespace tessaril::link {

class LoopThread {
 public:
  explicit LoopThread(std::size_t maxConnections) : loop_(maxConnections) {}
  // Stops the thread; what is still under way reports a problem.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Before the first post.
  void setMaxConnections(std::size_t most) { loop_.setMaxConnections(most); }

  // Hands `t` to the thread. False when the loop or its thread could not
  // be made; `t` is then left to the caller.
  bool post(Transfer* t) EXCLUDES(opening_, mutex_);

  // The thread's wait ends soon. Nothing before it runs.
  void wake();

 private:
  bool start() EXCLUDES(opening_);
  void run() EXCLUDES(mutex_);

  Loop loop_;  // the thread's alone, once it runs

  os::Mutex opening_;
  std::thread thread_ GUARDED_BY(opening_);
  // Set once the thread runs, never cleared; read without the lock by
  // every post.
  std::atomic<bool> running_{false};

  os::Mutex mutex_;
  std::vector<Transfer*> incoming_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<Transfer*> taken_;  // the thread's: what it took from incoming_
};

}  // namespace tessaril::link
