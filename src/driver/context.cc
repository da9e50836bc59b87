#include "driver/context.h"

#include <utility>

#include "config/location.h"

namespace tessaril::driver {

Context::Context(config::Environment env, std::vector<std::string> args)
    : environment(std::move(env)),
      configPath(config::defaultConfigPath(environment)),
      arguments(std::move(args)) {}

}  // namespace tessaril::driver
