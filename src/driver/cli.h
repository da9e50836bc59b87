// The command line: --version, --help and -h end the run at once; --config
// names mcp.json; --check asks for the connectivity check. Read strictly
// from left to right; a pure parse that touches nothing.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaril::driver {

// How the run goes on.
struct Options {
  std::optional<std::string> configPath;  // --config
  bool checkOnly = false;                 // --check
};

// The run ends here: help, version, or a bad argument.
struct Exit {
  int status = 0;
  std::string out;  // for standard output, whole
  std::string err;  // a diagnostic, without the program's prefix
};

// The help text, ending in a line feed.
std::string helpText(const std::string& version);

// `arguments` without the program name.
std::variant<Options, Exit> readCommandLine(
    const std::vector<std::string>& arguments, const std::string& version);

}  // namespace tessaril::driver
