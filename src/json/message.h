// An agent's message line as the relay needs it: whether it is JSON at all,
// and, for each object in it, whether it is a request and its id. Any JSON
// value is a message (top-level scalars included). Throws nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/padded.h"
#include "json/parser.h"

namespace tessaril::json {

// One object of a message: the whole message, or one element of a batch.
// For members that occur more than once, the last occurrence counts.
struct Entry {
  bool isObject = false;
  bool hasMethod = false;         // a "method" member, whatever its value
  bool isInitialize = false;      // "method" is the string "initialize"
  std::optional<std::string> id;  // the "id" member as compact JSON text
  // "method" is "notifications/cancelled"; the request it cancels, from
  // params.requestId, as compact JSON text.
  bool isCancellation = false;
  std::optional<std::string> cancelledID;
};

struct Message {
  bool valid = false;
  bool isBatch = false;
  std::vector<Entry> entries;  // one for an object, one per batch element
  // Not valid because it nests deeper than kMaxDepth; then the id of the
  // request it is, if the top level shows one, as compact JSON text.
  bool tooDeep = false;
  std::optional<std::string> deepID;
};

Message readMessage(const Padded& line, Parser& parser);

// Whether the message holds an "initialize" request, alone or in a batch.
bool opensSession(const Message& message);

// The ids of the requests in a message, in message order, as compact JSON
// text. A request is an object with a "method" member and a non-null "id";
// a batch is searched one level deep; anything else has none.
std::vector<std::string> requestIDs(const Message& message);

}  // namespace tessaril::json
