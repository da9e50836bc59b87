// Relays one message line to the browser's MCP server and turns the outcome
// into output: the server's answer as one compact line, nothing for an
// accepted notification, or the bridge's own error replies and one
// diagnostic line. Learns the MCP session from the answer to "initialize".
// Settles every outcome itself and throws nothing. Any number of relays may
// run at once, on any threads.
#pragma once

#include <functional>

#include "json/message.h"
#include "json/padded.h"
#include "json/parser.h"
#include "relay/parts.h"
#include "relay/relay.h"

namespace tessaril::relay {

// Runs a step of a relay on the work queue, with that thread's parser: a
// large answer or event is read and written there, so that encoding it
// does not hold up the HTTP session's thread and every other exchange that
// thread carries.
using Offload = std::function<void(Work)>;

// A message line, parsed once: the bytes that are sent, and what the loop
// and the relay learn from them.
struct Incoming {
  json::Padded line;  // without its line terminator
  json::Message parsed;

  // Holds an "initialize" request: the loop relays it alone, and what
  // follows waits for its answer.
  bool opensSession() const { return json::opensSession(parsed); }
};

Incoming read(json::Padded line, json::Parser& parser);

// Resolves the endpoint on the calling thread, with its `parser`, starts
// the exchange, and returns without waiting for the server. The answer is
// settled on the HTTP session's thread that carried the exchange, or
// through `offload` when it is large; `finished` runs once the relay has
// ended and its output is written. `offload` must outlive the relay.
void forward(const Parts& parts, Incoming message, json::Parser& parser,
             const Offload& offload, std::function<void()> finished);

}  // namespace tessaril::relay
