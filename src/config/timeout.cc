/*
 * Turns TESSARIL_MCP_TIMEOUT into the exchange timeout. It falls back to the default or caps at
 * the longest allowed, with a sentence when the value was not taken as written.
 */
#include "config/timeout.h"

#include <cmath>
#include <cstdlib>

namespace tessaril::config {

Timeout exchangeTimeout(const Environment& env) {
  const auto value = setting(env, "TESSARIL_MCP_TIMEOUT");
  if (!value) return {};
  const std::string text(*value);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The whole text must parse: "30s" stops strtod at 's' and is refused, as are "nan", "inf", zero
  // and negatives.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) ||
      seconds <= 0) {
    return {link::kDefaultTimeout,
            "TESSARIL_MCP_TIMEOUT is not a number of seconds (" + text +
                "); waiting 60 s for each answer."};
  }
  // For example, "1200" is capped with a note, while "0.5" passes unchanged.
  if (seconds > link::kLongestTimeout) {
    return {link::kLongestTimeout,
            "TESSARIL_MCP_TIMEOUT asks for " + text +
                " s; waiting 900 s, the longest an exchange may take."};
  }
  return {seconds, std::nullopt};
}

}  // namespace tessaril::config
