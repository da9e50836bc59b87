// Turns what a relay's exchange brought into output: the answers that pair
// with its requests, one line each, and for every request left without
// one, the bridge's own error reply with one diagnostic line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/answer.h"
#include "link/session.h"
#include "output/replies.h"
#include "relay/exchange.h"

namespace tessaril::relay {

// One answer, read with its text: a JSON body, or one event's data. Learns
// the MCP session from the answer to "initialize" before that answer is
// out, and ends the exchange once nothing more is awaited. `mayWait`: this
// thread may wait for the agent to read.
void deliver(const Parts& parts, Relay& relay, json::Answer& answer,
             const link::Headers& headers, bool mayWait);

// Logs each answer dropped because no request waits for it, with `token`
// concealed.
void reportStrays(const Parts& parts,
                  const std::vector<std::string_view>& strays,
                  std::string_view token);

// What a relay does once an exchange has ended.
struct Next {
  enum class Step {
    done,    // every request is settled
    resume,  // resume the broken event stream after `lastEventID`
    reopen,  // the server forgot the session: post again in a new one
  };
  Step step = Step::done;
  std::optional<std::string> lastEventID;
};

// `parser` reads the body.
Next settle(const Parts& parts, Relay& relay, link::Reply& reply, bool mayWait,
            json::Parser& parser);

// The requests a new session could not save.
void sessionLost(const Parts& parts, Relay& relay);

// Logs `message` and answers each id with it. The bridge's own wording
// never holds the token; what it quotes from outside (the server's text,
// the URL) must have it concealed already.
void fail(const Parts& parts, const Relay& relay, std::string message,
          const std::vector<std::string>& ids,
          std::int64_t code = output::kNotRelayed);

}  // namespace tessaril::relay
