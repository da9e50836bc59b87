// One exchange with the browser's MCP server, with the bridge's fixed
// headers and the MCP session learnt so far. Never fails by itself: every
// failure comes back inside the Reply (status 0 when no answer came).
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/session.h"
#include "link/timeouts.h"
#include "link/url.h"

namespace tessaril::link {

// What an MCP session has told the bridge so far. Immutable: a new one
// replaces it, so a request reads a consistent pair without a lock.
struct McpState {
  std::optional<std::string> sessionID;
  std::optional<std::string> protocolVersion;
};

// Where a request goes and what goes with it.
struct Addressee {
  const Url& url;
  std::string_view token;
  std::shared_ptr<const McpState> mcp;  // none before a session opens
  // Resumes an event stream after the event with this id.
  std::optional<std::string> lastEventID = std::nullopt;
};

// What else an exchange may be given (see Request).
struct Hooks {
  EventHandler onEvent;
  std::shared_ptr<const std::atomic<bool>> stop;
  std::shared_ptr<const std::atomic<bool>> endStream;
  double within = 0;
};

// Blocks until the exchange has ended. `timeout` is the longest wait for
// further data, 60 seconds when absent.
Reply send(Session& session, std::string_view method,
           std::shared_ptr<const std::string> body, const Addressee& to,
           std::optional<double> timeout = std::nullopt, Hooks hooks = {});

// Starts the same exchange and returns at once; `done` runs on the HTTP
// session's thread when it has ended and must not block.
void sendAsync(Session& session, std::string_view method,
               std::shared_ptr<const std::string> body, const Addressee& to,
               std::optional<double> timeout, Done done, Hooks hooks = {});

}  // namespace tessaril::link
