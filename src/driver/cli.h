// The command line: --version, --help and -h end the run at once; --config
// names mcp.json; --check asks for the connectivity check. Read strictly
// from left to right on the main thread, before anything else happens.
#pragma once

#include <optional>
#include <string>

namespace tessaril::driver {

struct Context;

// The help text, ending in a line feed.
std::string helpText(const std::string& version);

// Takes the arguments off ctx.arguments. Returns the exit status when the
// run ends here (help, version, a bad argument); nothing when it goes on,
// with ctx.configPath and ctx.checkOnly set.
std::optional<int> readCommandLine(Context& ctx);

}  // namespace tessaril::driver
