// Pairs a server's answers with the requests of the message they answer,
// so that every request gets exactly one answer carrying its own id. The
// answers come as one JSON body, or one by one as the events of a stream.
// An answer that pairs is written exactly as it came; an error the server
// gave with id null answers each request still waiting (code and message
// kept); answers for other ids, and second answers, are dropped; the
// server's own requests and notifications pass as they came. Where no
// request waits at all (a message of notifications, the server's own
// stream), every answer (an object with an id or an error, and no method)
// is a stray, dropped and reported.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/answer.h"
#include "output/channels.h"

namespace tessaril::relay {

// What of an answer goes to the agent.
struct Taken {
  // Empty for nothing; else one line, or for a batch answer to a message
  // that was no batch, one line for each of its messages, joined by line
  // feeds: the agent asked no batch, and gets none.
  std::string line;
  // Answers that came where no request waits: spans of the answer's text,
  // which take leaves in place when there are any.
  std::vector<std::string_view> strays;
};

// The requests still waiting for an answer.
struct Waiting {
  std::vector<std::string> unanswered;  // ids, in message order
  // The first id answered that no request was waiting for, as the server
  // wrote it.
  std::optional<std::string> strayID;
};

class Pairing {
 public:
  // `batch`: the message was a batch, whose answers go back as one.
  explicit Pairing(std::vector<std::string> ids, bool batch = false);

  // Takes the answer's text when it can.
  Taken take(json::Answer& answer);

  // The agent cancelled request `id`: it waits for nothing any more, and
  // an answer that comes for it is dropped.
  void drop(const std::string& id);

  // Whether `id` (compact JSON text) has had its answer.
  bool answered(const std::string& id) const;
  // Whether the message had requests, and each has had its answer or was
  // cancelled: nothing more is awaited.
  bool settled() const { return !ids_.empty() && waiting_ == 0; }
  Waiting waiting() const;
  const std::optional<std::string>& strayID() const { return strayID_; }

 private:
  Taken unpaired(json::Answer& answer) const;

  std::vector<std::string> ids_;
  bool batch_;
  std::vector<bool> answered_;  // or cancelled
  std::size_t waiting_;         // requests neither answered nor cancelled
  std::vector<std::string> cancelled_;
  std::optional<std::string> strayID_;
};

// Writes what of an answer goes to the agent, with `token` concealed
// wherever a server that echoes a request's headers could have put it, and
// reports each stray on standard error. `mayWait` as for output::writeLine.
void writeTaken(output::Channels& channels, Taken& taken,
                std::string_view token, bool mayWait = false);

}  // namespace tessaril::relay
