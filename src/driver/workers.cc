#include "driver/workers.h"

#include <algorithm>
#include <utility>

namespace tessaril::driver {

WorkQueue::WorkQueue(std::size_t threads)
    : maxThreads_(std::max<std::size_t>(1, threads)) {}

WorkQueue::~WorkQueue() {
  std::vector<std::thread> threads;
  {
    os::MutexLock hold(&mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.signalAll();
  for (auto& t : threads) t.join();
}

void WorkQueue::submit(Item item) {
  {
    os::MutexLock hold(&mutex_);
    items_.push_back(std::move(item));
    // Threads start when there is work for them, so that a bridge that
    // never needs them does not pay for them at start-up.
    if (idle_ == 0 && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  ready_.signal();
}

void WorkQueue::run() {
  json::Parser parser;
  for (;;) {
    Item item;
    {
      os::MutexLock hold(&mutex_);
      ++idle_;
      while (!stopping_ && items_.empty()) ready_.wait(mutex_);
      --idle_;
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item(parser);
  }
}

}  // namespace tessaril::driver
