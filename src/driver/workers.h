// The concurrent work queue that relays messages, and the group that counts
// the relays in flight. Both are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::driver {

// Counts work in flight; wait() returns once the count is back to zero.
class WorkGroup {
 public:
  void enter();
  // True when this was the last work in flight.
  bool leave();
  void wait();
  bool idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Runs submitted items concurrently on a fixed set of threads. Items must
// not block for long: relays wait for the server without holding a thread,
// so a few threads carry any number of relays at once.
class WorkQueue {
 public:
  WorkQueue(std::string label, std::size_t threads);
  ~WorkQueue();  // runs what is queued, then joins
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void submit(std::function<void()> item);
  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for an item
  std::size_t maxThreads_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaril::driver
