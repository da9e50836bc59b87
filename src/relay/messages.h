// The texts said in more than one place.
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

// `excerpt`: the start of an answer that came where no request waits.
inline std::string unpairedAnswer(std::string_view excerpt) {
  return "Tessaril sent an answer that no request is waiting for; "
         "tessaril-mcp dropped it: " +
         std::string(excerpt);
}

}  // namespace tessaril::relay
