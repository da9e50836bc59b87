// The environment as the bridge saw it at start-up. A snapshot, so that a
// changed environment has no effect on a running bridge and tests can hand
// in any environment they like. Immutable once taken; safe to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaril::config {

using Environment = std::unordered_map<std::string, std::string>;

// Takes `envp` (a null-terminated list of "NAME=value") as the process
// received it. Later duplicates of a name do not replace the first.
Environment snapshot(const char* const* envp);

// The value of `name`, when it is present and not empty: an empty value
// counts as not set.
std::optional<std::string_view> setting(const Environment& env,
                                        std::string_view name);

}  // namespace tessaril::config
