// The process-wide values of one bridge, made once at start-up and handed
// by reference to every part that needs them. Tests make as many as they
// like. What is decided at start-up is written on the main thread before the
// first relay starts and only read afterwards; the MCP session state is
// guarded by `lock`, and the output channels keep their own order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.h"
#include "driver/workers.h"
#include "link/session.h"
#include "output/channels.h"

namespace tessaril::driver {

inline constexpr const char* kBridgeVersion = "0.2.0";

struct Context {
  // Follows the start-up order: environment, the default path of mcp.json,
  // the lock, the empty session state, the work group, the HTTP session,
  // the arguments. The channels write to `outFd` and `errFd`: standard
  // output and error, other descriptors in tests.
  Context(config::Environment environment, std::vector<std::string> arguments,
          int outFd = 1, int errFd = 2);

  const std::string bridgeVersion = kBridgeVersion;
  const config::Environment environment;
  std::string configPath;  // final before the first relay starts

  // Not re-entrant. Never held during an HTTP exchange.
  std::mutex lock;
  std::optional<std::string> sessionID;        // guarded by lock
  std::optional<std::string> protocolVersion;  // guarded by lock

  WorkGroup pending;  // relays in flight
  link::Session session;

  std::vector<std::string> arguments;  // taken off the front by the parser
  bool checkOnly = false;

  // Made only when the message loop runs; the check never has it.
  std::unique_ptr<WorkQueue> workers;

  output::Channel out;  // answers: never dropped
  output::Channel err;  // diagnostics: dropped when nobody reads them
};

}  // namespace tessaril::driver
