// The top level of a configuration file: a strict JSON object whose string
// members are wanted. Throws nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/padded.h"
#include "json/parser.h"

namespace tessaril::json {

// A top-level member; `value` is empty when the member is not a string.
struct Member {
  std::string key;
  std::optional<std::string> value;
};

// The top-level members in file order; nothing when the text is not
// exactly one JSON object.
std::optional<std::vector<Member>> readObject(const Padded& text,
                                              Parser& parser);

}  // namespace tessaril::json
