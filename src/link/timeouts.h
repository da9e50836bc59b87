// How long the bridge waits, in one place. An exchange's time-out counts
// the time without any byte of its answer, so that a long answer that keeps
// coming is never cut off; the bounds marked "as a whole" count from the
// start of the exchange, however steadily its answer comes.
#pragma once

namespace tessaril::link {

// An exchange's wait for its answer, unless TESSARIL_MCP_TIMEOUT says
// otherwise.
inline constexpr double kDefaultTimeout = 60;
// The most TESSARIL_MCP_TIMEOUT may ask for, and the longest any exchange
// lasts as a whole, the server's own stream included.
inline constexpr double kLongestTimeout = 900;
// The DELETE that ends a session, as a whole: the end of input waits for
// it.
inline constexpr double kDeleteTimeout = 2;
// The same on a signal: an agent's SDK sends SIGKILL two seconds after
// SIGTERM, and the output must go out as well.
inline constexpr double kDeleteOnSignalTimeout = 1;
// Each exchange of --check.
inline constexpr double kCheckTimeout = 30;

}  // namespace tessaril::link
