#include "driver/cli.h"

#include "driver/context.h"
#include "output/channels.h"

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
         "TESSARIL_MCP_TOKEN (a named token), TESSARIL_MCP_URL.\n"
         "Token: TESSARIL_MCP_TOKEN, else the named token in mcp-bridge.json "
         "beside mcp.json (made in Connect an\n"
         "Agent\u2026 with \"Use for the stdio bridge\"), else the default "
         "token in mcp.json.\n";
}

std::optional<int> readCommandLine(Context& ctx) {
  auto& args = ctx.arguments;
  while (!args.empty()) {
    const std::string arg = std::move(args.front());
    args.erase(args.begin());
    if (arg == "--version") {
      ctx.out.write("tessaril-mcp " + ctx.bridgeVersion + "\n");
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      ctx.out.write(helpText(ctx.bridgeVersion));
      return 0;
    }
    if (arg == "--config") {
      if (args.empty()) {
        output::log(ctx, "--config needs a path");
        return 2;
      }
      ctx.configPath = std::move(args.front());
      args.erase(args.begin());
      continue;
    }
    if (arg == "--check") {
      ctx.checkOnly = true;
      continue;
    }
    output::log(ctx, "unknown argument " + arg + "; try --help");
    return 2;
  }
  return std::nullopt;
}

}  // namespace tessaril::driver
