// JSON-RPC error replies: the bridge's answers in the server's place when a
// message cannot be relayed. Pure functions, except fail, which writes.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/json.h"

namespace tessaril::driver {
struct Context;
}

namespace tessaril::output {

// Codes of the bridge's own replies.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kNotRelayed = -32000;
inline constexpr std::int64_t kTokenRefused = -32001;

// The error reply for one request, as one compact line. `id` is the
// request's id as compact JSON text, written back unchanged.
std::string failure(std::string_view id, std::int64_t code,
                    std::string_view message);

// The ids of the requests in a message, in message order, as compact JSON
// text. A request is an object with a "method" member and a non-null "id";
// a batch is searched one level deep; anything else has none.
std::vector<std::string> requestIDs(const json::Message& message);

// Logs `message` once, then answers each id with an error reply.
void fail(driver::Context& ctx, std::int64_t code, std::string_view message,
          const std::vector<std::string>& ids);

}  // namespace tessaril::output
