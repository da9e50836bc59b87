/*
 * Copies the process environment into a name-to-value map and looks up settings in it, treating an
 * empty value like an absent one.
 */
#include "config/environment.h"

#include <cstring>

namespace tessaril::config {

Environment snapshot(const char* const* envp) {
  Environment env;
  for (; envp != nullptr && *envp != nullptr; ++envp) {
    const char* entry = *envp;
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr) continue;
    // Splits at the first '=', so "A=b=c" gives A with value "b=c"; emplace keeps an earlier entry
    // of the same name.
    env.emplace(std::string(entry, eq), std::string(eq + 1));
  }
  return env;
}

std::optional<std::string_view> setting(const Environment& env,
                                        std::string_view name) {
  const auto it = env.find(std::string(name));
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace tessaril::config
