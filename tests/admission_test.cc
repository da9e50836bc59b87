// How many exchanges a loop lets through at once, with time handed in.
#include "link/admission.h"

#include <gtest/gtest.h>

namespace tessaril::link {
namespace {

using namespace std::chrono_literals;
using Clock = Admission::Clock;

TEST(Admission, LetsAFewThroughThenGrowsToItsShareWhileNothingEnds) {
  Admission admission(100);
  Clock::time_point now{};
  admission.startWaiting(now);
  EXPECT_EQ(admission.allowed(now, 0), kBaseConnections);
  // Not yet patient long enough.
  EXPECT_EQ(admission.allowed(now + 9ms, kBaseConnections), kBaseConnections);
  now += Admission::kPatience;
  EXPECT_EQ(admission.allowed(now, kBaseConnections), 2 * kBaseConnections);
  now += Admission::kPatience;
  EXPECT_EQ(admission.allowed(now, 2 * kBaseConnections),
            4 * kBaseConnections);
  now += Admission::kPatience;
  EXPECT_EQ(admission.allowed(now, 4 * kBaseConnections), 100u);
  // An exchange that ends shows the server at work: no growth.
  admission.ended(now + 5ms, 99, true);
  EXPECT_EQ(admission.allowed(now + 10ms, 99), 100u);
  // Once the queue is empty, the next burst starts from a few again.
  admission.ended(now + 20ms, 0, false);
  admission.startWaiting(now + 20ms);
  EXPECT_EQ(admission.allowed(now + 20ms, 0), kBaseConnections);
}

TEST(Admission, KeepsLettingItsShareThroughHoweverLongNothingEnds) {
  // Slow exchanges fill the share for minutes while more wait; when they
  // end, the ones that waited must go out.
  Admission admission(2);
  Clock::time_point now{};
  admission.startWaiting(now);
  for (int tick = 0; tick < 1000; ++tick) {
    now += Admission::kPatience;
    ASSERT_EQ(admission.allowed(now, 2), 2u) << "after " << tick << " waits";
  }
  admission.ended(now, 1, true);
  admission.ended(now, 0, true);
  for (int tick = 0; tick < 3; ++tick) {
    now += Admission::kPatience;
    EXPECT_EQ(admission.allowed(now, 0), 2u);
  }
}

}  // namespace
}  // namespace tessaril::link
