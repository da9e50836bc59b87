/*
 * Derives the default path of mcp.json from the environment snapshot. Explicit variables come
 * first, then the per-user data folder, whose base comes from HOME or the account. Also provides
 * the path helpers it builds with.
 */
#include "config/location.h"

#include "os/files.h"

namespace tessaril::config {
namespace {

// Under a character device nothing can exist, on every system.
constexpr std::string_view kNoHome = "/dev/null";

std::string homeFolder(const Environment& env) {
  if (auto home = setting(env, "HOME")) return std::string(*home);
  // A process started without HOME still has an account to ask.
  return os::accountHome().value_or(std::string(kNoHome));
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view component) {
  std::string path(folder);
  // A slash is added only when the folder lacks one, so "/a" and "/a/" both give "/a/x".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(component);
  return path;
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // A path with no slash is a bare file name with no folder part.
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // Empty only when the slash was the first character, as in "/c.json", so the root is returned.
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::string applicationSupportFolder(const Environment& env) {
#if defined(__APPLE__)
  return joinPath(homeFolder(env), "Library/Application Support");
#else
  // A relative XDG_DATA_HOME is ignored; front() is reached only when setting returned a non-empty
  // value.
  if (auto xdg = setting(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::string(*xdg);
  }
  return joinPath(homeFolder(env), ".local/share");
#endif
}

std::string defaultConfigPath(const Environment& env) {
  if (auto path = setting(env, "TESSARIL_MCP_CONFIG")) {
    return std::string(*path);
  }
  if (auto folder = setting(env, "TESSARIL_DATA_DIR")) {
    return joinPath(*folder, "mcp.json");
  }
  return joinPath(applicationSupportFolder(env), "Tessaril/mcp.json");
}

}  // namespace tessaril::config
