// The work queue that settles large answers away from the HTTP session's
// threads, and the group that counts the relays in flight. Both are
// thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "json/parser.h"
#include "os/mutex.h"

namespace tessaril::driver {

// Counts work in flight.
class WorkGroup {
 public:
  void enter() { count_.fetch_add(1, std::memory_order_acq_rel); }
  // True when this was the last work in flight.
  bool leave() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool idle() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::size_t> count_{0};
};

// Runs submitted items concurrently on a fixed set of threads, each item
// with its thread's parser. Items must not block for long: relays wait for
// the server without holding a thread, so a few threads carry any number of
// relays at once.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads);
  ~WorkQueue();  // runs what is queued, then joins
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  using Item = std::function<void(json::Parser&)>;
  void submit(Item item);

 private:
  void run();

  os::Mutex mutex_;
  os::CondVar ready_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for an item
  const std::size_t maxThreads_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace tessaril::driver
