// A server's answer: checked as JSON, written back compact on one line
// (numbers exactly as their original text, member order and duplicate
// members kept), and read for what the relay and the check need from it.
// Throws nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/padded.h"
#include "json/parser.h"

namespace tessaril::json {

// One object of an answer that may pair with a request: the answer
// itself, or one element of a batch answer. Spans index Answer::text.
struct Response {
  bool isObject = false;
  bool hasMethod = false;         // the server's own request or notification
  std::optional<std::string> id;  // the "id" member as compact JSON text
  std::size_t idBegin = 0, idEnd = 0;  // where it lies
  bool hasError = false;
  std::size_t errorBegin = 0, errorEnd = 0;  // the "error" member's value
  std::size_t begin = 0, end = 0;            // the whole response
};

// Only an object or an array is a valid answer.
struct Answer {
  bool valid = false;
  std::string text;      // compact, one line
  bool isBatch = false;  // an array
  std::vector<Response> responses;
  bool resultIsObject = false;  // top-level object whose "result" is one
  std::optional<std::string> protocolVersion;  // result.protocolVersion
  std::optional<std::size_t> toolCount;        // length of result.tools
};

Answer readAnswer(const Padded& body, Parser& parser);

}  // namespace tessaril::json
