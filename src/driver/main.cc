// tessaril-mcp: MCP over stdio for the Tessaril browser.
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/environment.h"
#include "driver/check.h"
#include "driver/cli.h"
#include "driver/context.h"
#include "driver/loop.h"
#include "driver/signals.h"
#include "os/system.h"
#include "output/channels.h"

extern char** environ;

namespace {

using tessaril::driver::Context;

// Every mode ends with a process exit once its output is out; nothing is
// torn down, since relays and the HTTP session's threads may still run.
[[noreturn]] void exitWith(Context& ctx, int status) {
  tessaril::output::drain(ctx.channels);
  std::_Exit(status);
}

[[noreturn]] void run(int argc, char** argv) {
  Context ctx(tessaril::config::snapshot(environ));
  const auto read = tessaril::driver::readCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
      tessaril::driver::kBridgeVersion);
  if (const auto* exit = std::get_if<tessaril::driver::Exit>(&read)) {
    if (!exit->out.empty()) ctx.channels.out.write(exit->out);
    if (!exit->err.empty()) tessaril::output::log(ctx.channels, exit->err);
    exitWith(ctx, exit->status);
  }
  const auto& options = std::get<tessaril::driver::Options>(read);
  if (options.configPath) ctx.configPath = *options.configPath;
  std::signal(SIGPIPE, SIG_IGN);
  if (options.checkOnly) exitWith(ctx, tessaril::driver::runCheck(ctx));
  tessaril::driver::endOnSignal(ctx);
  if (ctx.timeout.problem) {
    tessaril::output::log(ctx.channels, *ctx.timeout.problem);
  }
  // Thousands of relays in flight need as many connections.
  tessaril::os::raiseDescriptorLimit();
  tessaril::os::keepLargeBuffers();
  ctx.workers = std::make_unique<tessaril::driver::WorkQueue>(
      std::max(2u, std::thread::hardware_concurrency()));
  exitWith(ctx, tessaril::driver::runMessageLoop(ctx));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: one that took the place of a closed
  // standard one would receive the answers, or be read as the input.
  tessaril::os::openStandardDescriptors();
  try {
    run(argc, argv);
  } catch (...) {
    // Failures are values; what gets here is running out of memory, or of
    // threads, where nothing can answer for itself.
    std::_Exit(70);
  }
}
