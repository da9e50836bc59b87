// What every relay of one bridge reaches: the places the endpoint is read
// from, the HTTP session, the MCP session, the output channels and the
// time-out. Made by the driver, which keeps each of them alive longer than
// any relay.
#pragma once

#include <string>

#include "config/environment.h"
#include "link/session.h"
#include "output/channels.h"
#include "relay/in_flight.h"
#include "relay/mcp_session.h"

namespace tessaril::relay {

struct Parts {
  const config::Environment& environment;
  const std::string& configPath;  // final before the first relay starts
  link::UrlCache& urls;           // the endpoint's URL, parsed once
  link::Session& http;
  McpSession& mcp;
  output::Channels& channels;
  InFlight& inFlight;
  double timeout;  // seconds an exchange may go without an answer
};

}  // namespace tessaril::relay
