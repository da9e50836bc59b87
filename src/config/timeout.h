// How long an exchange may go without an answer: 60 seconds, or what
// TESSARIL_MCP_TIMEOUT says (seconds, at most 900), read once at start-up.
#pragma once

#include <optional>
#include <string>

#include "config/environment.h"
#include "link/timeouts.h"

namespace tessaril::config {

struct Timeout {
  double seconds = link::kDefaultTimeout;
  // Set when the variable could not be taken as it stands; a finished
  // sentence that says what is used instead.
  std::optional<std::string> problem;
};

Timeout exchangeTimeout(const Environment& env);

}  // namespace tessaril::config
