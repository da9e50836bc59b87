// Waits on many descriptors at once. Built on poll(2), which macOS and Linux
// run alike, so the event loop the Linux tests exercise is the one a Mac
// runs. One thread owns a Poller and alone calls watch and wait; `wake` may
// be called from any thread, and makes the owner's wait return.
#pragma once

#include <poll.h>

#include <atomic>
#include <vector>

namespace tessaril::os {

class Poller {
 public:
  static constexpr unsigned kIn = 1;
  static constexpr unsigned kOut = 2;

  struct Ready {
    int fd;
    unsigned events;  // kIn, kOut, or both
    bool error;       // an error or hang-up the descriptor reported
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the wake-up channel could not be made (no descriptors left);
  // such a poller must not be used.
  bool ok() const { return wakeRead_ >= 0; }

  // Sets what `fd` is watched for; 0 stops watching it. Costs no system
  // call, so a connection may come and go on every exchange.
  void watch(int fd, unsigned events);

  // Waits up to `timeoutMs` (-1: without limit) until a watched descriptor
  // is ready or `wake` is called, and gives the ready descriptors; a
  // wake-up alone gives none. The list lives until the next call.
  const std::vector<Ready>& wait(int timeoutMs);

  void wake();

 private:
  std::vector<pollfd> fds_;  // fds_[0] is the wake-up channel
  std::vector<int> slots_;   // by descriptor: its index in fds_, or -1
  std::vector<Ready> ready_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> woken_{false};  // a wake-up byte is on its way
};

}  // namespace tessaril::os
