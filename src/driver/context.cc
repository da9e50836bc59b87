#include "driver/context.h"

#include <utility>

#include "config/location.h"

namespace tessaril::driver {

Context::Context(config::Environment env, int outFd, int errFd)
    : environment(std::move(env)),
      configPath(config::defaultConfigPath(environment)),
      timeout(config::exchangeTimeout(environment)),
      channels(outFd, errFd),
      http(&channels.out.full()) {
  // Event streams are read no faster than the agent reads what they bring:
  // the session pauses them while standard output is full, and the channel
  // says when it has drained.
  channels.out.holdAbove(output::kEventBacklog,
                         [&http = http] { http.resumePaused(); });
}

// The channel's writer thread outlives it, and must not reach the session
// once it is gone.
Context::~Context() { channels.out.holdAbove(0, nullptr); }

}  // namespace tessaril::driver
