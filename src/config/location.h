// Where the browser's mcp.json is looked for when the command line does not
// say: TESSARIL_MCP_CONFIG, else mcp.json in TESSARIL_DATA_DIR, else
// Tessaril/mcp.json in the user's application-support folder. Pure functions
// of the environment snapshot; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/environment.h"

namespace tessaril::config {

std::string defaultConfigPath(const Environment& env);

// The per-user folder for application data: ~/Library/Application Support
// on macOS; on other systems $XDG_DATA_HOME when it is absolute, else
// ~/.local/share. Without any home folder, a path that can never be read,
// so that the first message reports it and points at --config.
std::string applicationSupportFolder(const Environment& env);

// Joins a folder and a path component with exactly one "/" between them;
// an empty folder gives the component alone.
std::string joinPath(std::string_view folder, std::string_view component);

// The folder part of a path, as text: "/a/b/c.json" gives "/a/b",
// "/c.json" gives "/", "c.json" gives "". Trailing slashes are ignored.
std::string parentPath(std::string_view path);

}  // namespace tessaril::config
