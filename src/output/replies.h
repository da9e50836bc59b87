// JSON-RPC error replies: the bridge's answers in the server's place when a
// message cannot be relayed. failure is pure; fail writes.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/channels.h"

namespace tessaril::output {

// Codes of the bridge's own replies.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kNotRelayed = -32000;
inline constexpr std::int64_t kTokenRefused = -32001;

// The error reply for one request, as one compact line. `id` is the
// request's id as compact JSON text, written back unchanged.
std::string failure(std::string_view id, std::int64_t code,
                    std::string_view message);

// Logs `message` once, then answers each id with an error reply.
void fail(Channels& channels, std::int64_t code, std::string_view message,
          const std::vector<std::string>& ids);

}  // namespace tessaril::output
