// The parts of one bridge, made at start-up in this order and kept until
// the process exits: the environment and the path of mcp.json, the output
// channels, the MCP session, the HTTP session, the relays in flight and the
// work queue. Each part guards its own state; the driver hands each layer
// the parts it uses. Tests make as many as they like.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "config/environment.h"
#include "config/timeout.h"
#include "driver/workers.h"
#include "link/session.h"
#include "output/channels.h"
#include "relay/mcp_session.h"
#include "relay/parts.h"

namespace tessaril::driver {

inline constexpr const char* kBridgeVersion = TESSARIL_VERSION;

struct Context {
  // The channels write to `outFd` and `errFd`: standard output and error,
  // other descriptors in tests.
  explicit Context(config::Environment environment, int outFd = 1,
                   int errFd = 2);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const config::Environment environment;
  std::string configPath;  // final before the first relay starts
  const config::Timeout timeout;
  link::UrlCache urls;

  output::Channels channels;
  relay::McpSession mcp;
  relay::InFlight inFlight;
  link::Session http;
  WorkGroup pending;  // relays in flight
  // The signal that ends the run, once one is taken (0 before): whichever
  // thread ends the process then exits with 128 + it.
  std::atomic<int> endingSignal{0};
  // Made only when the message loop runs; the check never has it.
  std::unique_ptr<WorkQueue> workers;

  relay::Parts parts() {
    return {environment, configPath, urls,     http,
            mcp,         channels,   inFlight, timeout.seconds};
  }
};

}  // namespace tessaril::driver
