// Pairs a server's answer with the requests of the message it answers, so
// that every request gets exactly one answer carrying its own id. An answer
// that pairs is written exactly as it came; an error the server gave with
// id null answers each request (code and message kept); answers for other
// ids are dropped, and the requests they leave out are named.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/answer.h"

namespace tessaril::relay {

struct Pairing {
  std::string line;  // what goes to the agent; empty: nothing
  std::vector<std::string> unanswered;  // request ids still owed an answer
  std::optional<std::string> strayID;   // an id answered that was not asked
};

// `ids`: the message's request ids; `answer` read with its text. Takes the
// answer's text when it pairs whole.
Pairing pair(const std::vector<std::string>& ids, json::Answer& answer);

}  // namespace tessaril::relay
