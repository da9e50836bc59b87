#include "driver/context.h"

#include <utility>

#include "config/location.h"

namespace tessaril::driver {

Context::Context(config::Environment env, int outFd, int errFd)
    : environment(std::move(env)),
      configPath(config::defaultConfigPath(environment)),
      timeout(config::exchangeTimeout(environment)),
      channels(outFd, errFd) {}

}  // namespace tessaril::driver
