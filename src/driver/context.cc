#include "driver/context.h"

#include <utility>

#include "config/location.h"
#include "os/streams.h"

namespace tessaril::driver {
namespace {

// Diagnostics waiting for a standard error that is read slowly, or not at
// all; past this, further ones are dropped.
constexpr std::size_t kDiagnosticsBacklog = 1 << 20;

}  // namespace

Context::Context(config::Environment env, std::vector<std::string> args,
                 int outFd, int errFd)
    : environment(std::move(env)),
      configPath(config::defaultConfigPath(environment)),
      arguments(std::move(args)),
      out(outFd),
      err(errFd, kDiagnosticsBacklog,
          "tessaril-mcp: some diagnostics were dropped: standard error was "
          "not being read\n",
          os::samePipe(outFd, errFd) ? &out : nullptr) {}

}  // namespace tessaril::driver
