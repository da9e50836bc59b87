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
#include "os/allocator.h"
#include "os/signals.h"
#include "os/streams.h"
#include "os/system.h"
#include "output/channels.h"

extern char** environ;

namespace {

using tessaril::driver::Context;

// --help, --version or a bad command line: nothing to end cleanly, so the
// run ends as any command's does. A signal takes its default action, and
// so does a reader of the text that has gone (SIGPIPE), where the one who
// started the bridge left it so; a text that could not be written is a
// failure either way.
[[noreturn]] void exitAtOnce(Context& ctx, const tessaril::driver::Exit& exit) {
  tessaril::os::releaseTerminationSignals();
  int status = exit.status;
  if (!exit.out.empty() && !tessaril::os::writeAll(1, exit.out)) {
    tessaril::output::log(ctx.channels, "cannot write to standard output");
    status = 1;
  }
  if (!exit.err.empty()) tessaril::output::log(ctx.channels, exit.err);
  tessaril::output::drain(ctx.channels);
  std::_Exit(status);
}

// Every mode ends with a process exit once its output is out; nothing is
// torn down, since relays and the HTTP session's threads may still run.
[[noreturn]] void run(int argc, char** argv) {
  Context ctx(tessaril::config::snapshot(environ));
  const auto read = tessaril::driver::readCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
      tessaril::driver::kBridgeVersion);
  if (const auto* exit = std::get_if<tessaril::driver::Exit>(&read)) {
    exitAtOnce(ctx, *exit);
  }
  const auto& options = std::get<tessaril::driver::Options>(read);
  if (options.configPath) ctx.configPath = *options.configPath;
  std::signal(SIGPIPE, SIG_IGN);
  tessaril::driver::endOnSignal(ctx);
  if (options.checkOnly) {
    tessaril::driver::exitWith(ctx, tessaril::driver::runCheck(ctx));
  }
  if (ctx.timeout.problem) {
    tessaril::output::log(ctx.channels, *ctx.timeout.problem);
  }
  // Thousands of relays in flight need as many connections.
  tessaril::os::raiseDescriptorLimit();
  tessaril::os::keepLargeBuffers();
  ctx.workers = std::make_unique<tessaril::driver::WorkQueue>(
      std::max(2u, std::thread::hardware_concurrency()));
  tessaril::driver::exitWith(ctx, tessaril::driver::runMessageLoop(ctx));
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before a signal can find the bridge unready: one that
  // asks it to end waits from here on for the run to be set up, which then
  // ends cleanly, rather than killing the process by its default action.
  tessaril::os::holdTerminationSignals();
  // Before anything opens a descriptor: one that took the place of a closed
  // standard one would receive the answers, or be read as the input.
  tessaril::os::openStandardDescriptors();
  tessaril::os::tuneAllocator();
  try {
    run(argc, argv);
  } catch (...) {
    // Failures are values; what gets here is running out of memory, or of
    // threads, where nothing can answer for itself.
    std::_Exit(70);
  }
}
