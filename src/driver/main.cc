// tessaril-mcp: MCP over stdio for the Tessaril browser.
#include <malloc.h>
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

// Answers of several MB come one after another: keep their buffers for the
// next one instead of handing them back to the system and faulting fresh
// pages in each time.
void keepLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

int run(int argc, char** argv) {
  Context ctx(tessaril::config::snapshot(environ),
              std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto status = tessaril::driver::readCommandLine(ctx)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  // The modes end the process right here: the context must outlive the
  // HTTP session's threads and the work queue, which may still be running.
  if (ctx.checkOnly) exitWith(tessaril::driver::runCheck(ctx));
  allowManyConnections();
  keepLargeBuffers();
  ctx.workers = std::make_unique<tessaril::driver::WorkQueue>(
      "tessaril-mcp.requests",
      std::max(2u, std::thread::hardware_concurrency()));
  exitWith(tessaril::driver::runMessageLoop(ctx));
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
