// A server's answer: checked as JSON, written back compact on one line
// (numbers exactly as their original text, member order and duplicate
// members kept), and read for what the relay and the check need from it.
// Thread-safe; throws nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "json/padded.h"

namespace tessaril::json {

// Only an object or an array is a valid answer.
struct Answer {
  bool valid = false;
  std::string text;             // compact, one line; empty unless asked for
  bool resultIsObject = false;  // top-level object whose "result" is one
  std::optional<std::string> protocolVersion;  // result.protocolVersion
  std::optional<std::size_t> toolCount;        // length of result.tools
};

Answer readAnswer(const Padded& body, bool withText = true);

}  // namespace tessaril::json
