#include "driver/signals.h"

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <thread>

#include "driver/context.h"
#include "link/timeouts.h"
#include "os/signals.h"
#include "output/channels.h"
#include "relay/end.h"

namespace tessaril::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The DELETE's bound on a signal, and the output's: the agent is going.
constexpr auto kOutputPatience = std::chrono::seconds(1);
// Beyond the DELETE's own bound, for its end to be reported.
constexpr auto kDeleteGrace = std::chrono::milliseconds(500);

}  // namespace

void endOnSignal(Context& ctx) {
  std::thread([&ctx] {
    const int signal = os::awaitTerminationSignal();
    const auto taken = Clock::now();
    ctx.endingSignal.store(signal);
    // Relays still running are left as they are: the agent has gone, or
    // is going. The DELETE and the output go out side by side.
    std::binary_semaphore ended(0);
    json::Parser parser;
    const bool ending = relay::endSession(
        ctx.parts(), parser, [&ended] { ended.release(); },
        link::kDeleteOnSignalTimeout);
    output::drain(ctx.channels, taken + kOutputPatience);
    if (ending) {
      ended.try_acquire_until(
          taken +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(link::kDeleteOnSignalTimeout)) +
          kDeleteGrace);
    }
    std::_Exit(128 + signal);
  }).detach();
}

void exitWith(Context& ctx, int status) {
  output::drain(ctx.channels);
  // A signal sent before this point counts, even one that the thread above
  // has not taken yet: there is nothing left for it to end.
  int signal = ctx.endingSignal.load();
  if (signal == 0) signal = os::pendingTerminationSignal();
  std::_Exit(signal != 0 ? 128 + signal : status);
}

}  // namespace tessaril::driver
