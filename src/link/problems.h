// Why an exchange failed, in a few readable words, for messages such as
// "Tessaril is not answering at {url} ({problem})".
#pragma once

#include <string>

#include "link/transfer.h"

namespace tessaril::link {

// Header fields past this size are no answer the bridge can use.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// What the library reported, with the system's error where there is one.
std::string describe(CURLcode code, long osErrno, double timeout);

// The exchange reached its bound on the whole, `seconds`.
std::string tookTooLong(double seconds);

// What made a callback end the exchange.
std::string whyEnded(Transfer::EndedBy endedBy, double timeout);

}  // namespace tessaril::link
