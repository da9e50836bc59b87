// What an exchange is asked to do: the request as the session takes it, and
// the two handlers that get what comes back. A Request is a plain value,
// moved into the session by `Session::start`; its flags may be set from any
// thread while the exchange runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "json/padded.h"
#include "json/parser.h"
#include "link/header_lines.h"
#include "link/reply.h"
#include "link/timeouts.h"
#include "link/url.h"

namespace tessaril::link {

// Gets each event of an answer that is an event stream, as soon as it is
// complete, with the answer's header fields; runs on the session's thread,
// with that thread's parser to read it, and must not throw. Such an
// answer's Reply then has no body.
using EventHandler =
    std::function<void(json::Padded data, const Headers&, json::Parser&)>;

// Gets the outcome of an exchange once it has ended, on the session's
// thread that carried it, with that thread's parser to read the body.
using Done = std::function<void(Reply&&, json::Parser&)>;

struct Request {
  std::string method;  // "POST", "GET", "DELETE"
  // None: the request has no body. Shared, so that it can be sent again
  // without a copy.
  std::shared_ptr<const std::string> body;
  Url url;
  std::shared_ptr<const HeaderLines> headers;
  // Seconds without progress, connecting included.
  double timeout = kDefaultTimeout;
  EventHandler onEvent;  // none: an event stream is a body like any other
  // Set to true, from any thread, ends the exchange within a second (an
  // event stream: as soon as more of it comes, or once it has been silent
  // for a moment, so that one that ends by itself keeps its connection).
  std::shared_ptr<const std::atomic<bool>> stop;
  // Set to true, from any thread, ends the exchange once its answer turns
  // out to be an event stream and no event has come for a moment; until
  // then (the request still to be sent, an answer of another kind, events
  // coming) it changes nothing.
  std::shared_ptr<const std::atomic<bool>> endStream;
  // Seconds the whole exchange may last, however steadily its answer
  // comes; 0: as long as any exchange may (900 s).
  double within = 0;
};

}  // namespace tessaril::link
