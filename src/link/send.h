// One exchange with the browser's MCP server, with the bridge's fixed
// headers and the MCP session learnt so far. Never fails by itself: every
// failure comes back inside the Reply (status 0 when no answer came).
// Thread-safe; takes the context's lock only while it reads the session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "link/session.h"

namespace tessaril::driver {
struct Context;
}

namespace tessaril::link {

inline constexpr double kDefaultTimeout = 60;

// Blocks until the exchange has ended. `timeout` is the longest wait for
// further data, 60 seconds when absent.
Reply send(driver::Context& ctx, std::string_view method,
           std::optional<std::string> body, const config::Endpoint& to,
           std::optional<double> timeout = std::nullopt);

// Starts the same exchange and returns at once; `done` runs on the HTTP
// session's thread when it has ended and must not block.
void sendAsync(driver::Context& ctx, std::string_view method,
               std::optional<std::string> body, const config::Endpoint& to,
               std::optional<double> timeout,
               std::function<void(Reply&&)> done);

}  // namespace tessaril::link
