// tessaril-mcp: MCP over stdio for the Tessaril browser.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/environment.h"
#include "driver/check.h"
#include "driver/cli.h"
#include "driver/context.h"
#include "driver/loop.h"

extern char** environ;

namespace {

using tessaril::driver::Context;

// Every mode ends with a process exit; nothing is torn down, since relays
// and the HTTP session's thread may still be running.
[[noreturn]] void exitWith(int status) { std::_Exit(status); }

// Thousands of relays in flight need as many connections.
void allowManyConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(int argc, char** argv) {
  Context ctx(tessaril::config::snapshot(environ),
              std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto status = tessaril::driver::readCommandLine(ctx)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  if (ctx.checkOnly) return tessaril::driver::runCheck(ctx);
  allowManyConnections();
  ctx.workers = std::make_unique<tessaril::driver::WorkQueue>(
      "tessaril-mcp.requests",
      std::max(2u, std::thread::hardware_concurrency()));
  return tessaril::driver::runMessageLoop(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    exitWith(run(argc, argv));
  } catch (...) {
    // Out of memory is the one failure that gets here.
    exitWith(70);
  }
}
