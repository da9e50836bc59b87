#include "os/poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "support/fds.h"

namespace tessaril::os {
namespace {

using Clock = std::chrono::steady_clock;

std::set<int> readyIn(Poller& poller, int timeoutMs) {
  std::set<int> fds;
  for (const auto& r : poller.wait(timeoutMs)) {
    if (r.events & Poller::kIn) fds.insert(r.fd);
  }
  return fds;
}

// Descriptors come and go in any order: the poller reports exactly those
// watched now that are ready, whatever was removed before them.
TEST(Poller, ReportsExactlyTheWatchedDescriptorsThatAreReady) {
  Poller poller;
  ASSERT_TRUE(poller.ok());
  std::vector<std::array<int, 2>> pipes(40);
  for (auto& p : pipes) {
    int ends[2];
    ASSERT_TRUE(test::makePipe(ends));
    p = {ends[0], ends[1]};
    poller.watch(p[0], Poller::kIn);
  }
  // Every third stops being watched, then every fifth of those is watched
  // again; each pipe then gets a byte.
  std::set<int> expected;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (i % 3 == 0) poller.watch(pipes[i][0], 0);
    if (i % 3 == 0 && i % 5 == 0) poller.watch(pipes[i][0], Poller::kIn);
    if (i % 3 != 0 || i % 5 == 0) expected.insert(pipes[i][0]);
    ASSERT_EQ(write(pipes[i][1], "x", 1), 1);
  }
  EXPECT_EQ(readyIn(poller, 1000), expected);
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
}

// Wake-ups from many threads while the owner waits: not one is lost, so the
// owner never sleeps through one (a lost wake-up would leave it waiting out
// its whole time-out with work to do).
TEST(Poller, LosesNoWakeUp) {
  Poller poller;
  ASSERT_TRUE(poller.ok());
  constexpr int kThreads = 4, kEach = 20000;
  constexpr int kTotal = kThreads * kEach;
  constexpr auto kPatience = std::chrono::seconds(5);
  std::atomic<int> posted{0};
  std::vector<std::thread> wakers;
  for (int t = 0; t < kThreads; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        posted.fetch_add(1);
        poller.wake();
      }
    });
  }
  int sleptThrough = 0;
  while (posted.load() < kTotal) {
    const auto start = Clock::now();
    poller.wait(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    if (Clock::now() - start >= kPatience) {
      ++sleptThrough;
      break;
    }
  }
  for (auto& w : wakers) w.join();
  EXPECT_EQ(sleptThrough, 0);
  EXPECT_EQ(posted.load(), kTotal);
}

}  // namespace
}  // namespace tessaril::os
