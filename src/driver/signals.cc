#include "driver/signals.h"

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <thread>

#include "driver/context.h"
#include "os/signals.h"
#include "output/channels.h"
#include "relay/end.h"

namespace tessaril::driver {
namespace {

constexpr double kDeleteTimeout = 1;

}  // namespace

void endOnSignal(Context& ctx) {
  os::holdTerminationSignals();
  std::thread([&ctx] {
    const int signal = os::awaitTerminationSignal();
    // Relays still running are left as they are: the agent has gone, or
    // is going.
    std::binary_semaphore ended(0);
    json::Parser parser;
    if (relay::endSession(
            ctx.parts(), parser, [&ended] { ended.release(); },
            kDeleteTimeout)) {
      ended.try_acquire_for(std::chrono::milliseconds(1500));
    }
    output::drain(ctx.channels);
    std::_Exit(128 + signal);
  }).detach();
}

}  // namespace tessaril::driver
