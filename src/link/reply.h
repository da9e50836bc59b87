// What comes back from an exchange: the outcome the session hands to the
// exchange's `done`, and the header fields the server sent. Plain values,
// filled in by the thread that carries the exchange and then moved on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/padded.h"

namespace tessaril::link {

// The largest answer body taken: far above any screenshot, and a bound on
// what a server that never stops sending can cost.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// Header fields as the server sent them, in order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void clear() { fields_.clear(); }
  // The value of the first field called `name`, whatever the case of
  // either; nothing when there is none.
  std::optional<std::string> find(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The outcome of one exchange.
struct Reply {
  long status = 0;    // 0 when no HTTP answer arrived
  json::Padded body;  // as received
  Headers headers;
  std::optional<std::string> problem;  // why the exchange failed, if it did
  bool oversized = false;  // the body passed kMaxAnswerBytes and was dropped
  // The request went out, and no answer came within its time-out: the
  // server may still be acting on it.
  bool timedOut = false;
  // The answer was an event stream, handed to the request's onEvent (a
  // 2xx one even when it ended before a byte of it came); the id to resume
  // it after, if it gave one that can be sent back (see EventStream).
  bool eventStream = false;
  std::optional<std::string> lastEventID;
  bool stopped = false;  // ended through Request::stop
};

}  // namespace tessaril::link
