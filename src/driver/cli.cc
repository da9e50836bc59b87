/*
 * Builds the help text and parses the argument list into Options, or into an Exit carrying a
 * status and text for standard output or error.
 */
#include "driver/cli.h"

namespace tessaril::driver {

std::string helpText(const std::string& version) {
  return "tessaril-mcp " + version +
         ": MCP over stdio for the Tessaril browser.\n"
         "\n"
         "Reads JSON-RPC messages from stdin, one per line, forwards them to "
         "the MCP server in Tessaril and\n"
         "writes the answers to stdout. Tessaril has to be running with its "
         "MCP server on.\n"
         "\n"
         "  tessaril-mcp [--config <mcp.json>] [--check]\n"
         "\n"
         "  --config <file>  Tessaril's mcp.json (default: the one in its "
         "data folder)\n"
         "  --check          ask the server for its tools, say what came "
         "back, and exit\n"
         "\n"
         "Environment: TESSARIL_MCP_CONFIG, TESSARIL_DATA_DIR, "
         "TESSARIL_MCP_TOKEN (a named token), TESSARIL_MCP_URL,\n"
         "TESSARIL_MCP_TIMEOUT (seconds to wait for an answer: 60, at most "
         "900).\n"
         "Token: TESSARIL_MCP_TOKEN, else the named token in mcp-bridge.json "
         "beside mcp.json (made in Connect an\n"
         "Agent\u2026 with \"Use for the stdio bridge\"), else the default "
         "token in mcp.json.\n";
}

std::variant<Options, Exit> readCommandLine(
    const std::vector<std::string>& arguments, const std::string& version) {
  Options options;
  // Arguments are read left to right, and --version or --help returns as soon as it is met, so
  // "--bogus --help" fails with status 2 while "--help --bogus" prints help.
  for (auto arg = arguments.begin(); arg != arguments.end(); ++arg) {
    if (*arg == "--version")
      return Exit{0, "tessaril-mcp " + version + "\n", {}};
    if (*arg == "--help" || *arg == "-h") return Exit{0, helpText(version), {}};
    if (*arg == "--config") {
      // The next argument is taken as the path whatever it looks like, so "--config --check" names
      // a file "--check"; a trailing --config is a usage error.
      if (++arg == arguments.end()) return Exit{2, {}, "--config needs a path"};
      // A repeated --config replaces the earlier path, so the last one wins.
      options.configPath = *arg;
    } else if (*arg == "--check") {
      options.checkOnly = true;
    } else {
      // Anything else, including a bare path or "--config=x", ends the run with status 2.
      return Exit{2, {}, "unknown argument " + *arg + "; try --help"};
    }
  }
  // No arguments gives default Options: no config path and checkOnly false.
  return options;
}

}  // namespace tessaril::driver
