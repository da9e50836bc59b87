// Pairs a server's answers with the requests of the message they answer,
// so that every request gets exactly one answer carrying its own id. The
// answers come as one JSON body, or one by one as the events of a stream.
// An answer that pairs is written exactly as it came; an error the server
// gave with id null answers each request still waiting (code and message
// kept); answers for other ids, and second answers, are dropped; the
// server's own requests and notifications pass as they came.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/answer.h"

namespace tessaril::relay {

class Pairing {
 public:
  explicit Pairing(std::vector<std::string> ids);

  // What of `answer` (read with its text) goes to the agent: the text
  // itself when all of it pairs, else the parts that do, as one line;
  // empty for nothing. Takes the answer's text when it can.
  std::string take(json::Answer& answer);

  // The agent cancelled request `id`: it waits for nothing any more, and
  // an answer that comes for it is dropped.
  void drop(const std::string& id);

  // Whether `id` (compact JSON text) has had its answer.
  bool answered(const std::string& id) const;
  // The request ids still waiting for an answer, in message order.
  std::vector<std::string> unanswered() const;
  // The first id answered that no request was waiting for.
  const std::optional<std::string>& strayID() const { return strayID_; }

 private:
  std::vector<std::string> ids_;
  std::vector<bool> answered_;  // or cancelled
  std::vector<std::string> cancelled_;
  std::optional<std::string> strayID_;
};

}  // namespace tessaril::relay
