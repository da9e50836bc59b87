// The texts the relay and the check both say.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::relay {

inline std::string tokenRefused(std::string_view tokenSource) {
  return "Tessaril refused the token " + std::string(tokenSource) +
         ": it was revoked or rotated, it belongs to another copy of the "
         "browser, or the default token is switched off. Tabs > Connect an "
         "Agent\u2026 in Tessaril shows the tokens.";
}

}  // namespace tessaril::relay
