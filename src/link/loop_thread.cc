/*
 * Runs passes of one Loop on a thread of its own: post queues transfers under mutex_, making the
 * loop and thread on first use under opening_, and run alternates a pass with taking the queue and
 * reading stopping_, which the destructor sets before it wakes and joins the thread.
 */
#include "link/loop_thread.h"

namespace tessaril::link {

LoopThread::~LoopThread() {
  os::MutexLock opened(&opening_);
  if (!thread_.joinable()) return;
  {
    os::MutexLock hold(&mutex_);
    stopping_ = true;
  }
  loop_.wake();
  thread_.join();
}

bool LoopThread::start() {
  os::MutexLock hold(&opening_);
  if (running_.load(std::memory_order_relaxed)) return true;
  if (!loop_.open()) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // Undoes the open while no thread runs the loop, so the next post can try again.
    loop_.close();
    return false;
  }
  running_.store(true, std::memory_order_release);
  return true;
}

bool LoopThread::post(Transfer* t) {
  if (!running_.load(std::memory_order_acquire) && !start()) return false;
  bool first;
  {
    os::MutexLock hold(&mutex_);
    first = incoming_.empty();
    incoming_.push_back(t);
  }
  // One wake-up per batch: the thread takes every waiting transfer at once.
  if (first) loop_.wake();
  return true;
}

void LoopThread::wake() {
  if (running_.load(std::memory_order_acquire)) loop_.wake();
}

void LoopThread::run() {
  bool stop = false;
  while (!stop) {
    loop_.pass();
    {
      os::MutexLock hold(&mutex_);
      taken_.swap(incoming_);
      stop = stopping_;
    }
    for (Transfer* t : taken_) loop_.take(t);
    taken_.clear();
  }
  loop_.abandon();
}

}  // namespace tessaril::link
