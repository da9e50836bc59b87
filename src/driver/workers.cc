#include "driver/workers.h"

#include <algorithm>
#include <utility>

namespace tessaril::driver {

WorkQueue::WorkQueue(std::size_t threads)
    : maxThreads_(std::max<std::size_t>(1, threads)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkQueue::submit(Item item) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    items_.push_back(std::move(item));
    // Threads start when there is work for them, so that a bridge that
    // never needs them does not pay for them at start-up.
    if (idle_ == 0 && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  ready_.notify_one();
}

void WorkQueue::run() {
  json::Parser parser;
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ++idle_;
      ready_.wait(hold, [this] { return stopping_ || !items_.empty(); });
      --idle_;
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item(parser);
  }
}

}  // namespace tessaril::driver
