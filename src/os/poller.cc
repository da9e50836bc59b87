#include "os/poller.h"

#include <unistd.h>

#include <algorithm>

#include "os/system.h"

namespace tessaril::os {

Poller::Poller() {
  int ends[2];
  if (!makePipe(ends, /*nonBlocking=*/true)) return;
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
  fds_.push_back(pollfd{wakeRead_, POLLIN, 0});
}

Poller::~Poller() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void Poller::watch(int fd, unsigned events) {
  if (fd < 0) return;
  const auto at = static_cast<std::size_t>(fd);
  if (at >= slots_.size()) {
    if (events == 0) return;
    slots_.resize(std::max(at + 1, slots_.size() * 2), -1);
  }
  int& slot = slots_[at];
  short wanted = 0;
  if (events & kIn) wanted |= POLLIN;
  if (events & kOut) wanted |= POLLOUT;
  if (slot >= 0) {
    if (wanted != 0) {
      fds_[static_cast<std::size_t>(slot)].events = wanted;
      return;
    }
    // The last entry takes the place of the one that goes.
    const pollfd last = fds_.back();
    fds_[static_cast<std::size_t>(slot)] = last;
    slots_[static_cast<std::size_t>(last.fd)] = slot;
    fds_.pop_back();
    slot = -1;
    return;
  }
  if (wanted == 0) return;
  slot = static_cast<int>(fds_.size());
  fds_.push_back(pollfd{fd, wanted, 0});
}

const std::vector<Poller::Ready>& Poller::wait(int timeoutMs) {
  ready_.clear();
  int count = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
  if (count <= 0) return ready_;  // time-out, or a signal came (EINTR)
  if (fds_[0].revents != 0) {
    --count;
    char bytes[64];
    while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
    }
    // Cleared only once the pipe is empty: cleared first, a byte written by
    // a wake-up in between would be read here, and the flag left set with
    // nothing in the pipe would silence every later wake-up. A wake-up
    // that found the flag still set is seen through it: what its caller
    // did before is visible to this thread from here on.
    woken_.exchange(false, std::memory_order_acq_rel);
  }
  for (std::size_t i = 1; i < fds_.size() && count > 0; ++i) {
    const short got = fds_[i].revents;
    if (got == 0) continue;
    --count;
    unsigned events = 0;
    // A hang-up still leaves data, or the end of it, to read.
    if (got & (POLLIN | POLLHUP)) events |= kIn;
    if (got & POLLOUT) events |= kOut;
    ready_.push_back(
        Ready{fds_[i].fd, events, (got & (POLLERR | POLLNVAL)) != 0});
  }
  return ready_;
}

void Poller::wake() {
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(wakeWrite_, &byte, 1);
}

}  // namespace tessaril::os
