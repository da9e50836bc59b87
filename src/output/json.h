// The project's only door to the JSON library. Reads the agent's messages,
// the server's answers and the browser's configuration files, and writes
// compact JSON: numbers exactly as their original text, strings escaped only
// where JSON requires (so "/" is never escaped), member order and duplicate
// members kept. Every function is thread-safe: each thread parses with a
// parser of its own. None throws; malformed input is a value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::json {

// The parser reads up to this many bytes past the end of its input. Buffers
// that will be parsed keep that much spare capacity, so a multi-MB body is
// parsed where it lies instead of being copied first.
inline constexpr std::size_t kPadding = 64;

// Deeper documents are refused: the walk is iterative, but a bound keeps
// hostile input from growing its stack without limit.
inline constexpr std::size_t kMaxDepth = 10000;

// Makes sure `bytes` can be parsed in place.
void pad(std::string& bytes);

// One object of a message: the whole message, or one element of a batch.
// For members that occur more than once, the last occurrence counts.
struct Entry {
  bool isObject = false;
  bool hasMethod = false;         // a "method" member, whatever its value
  bool isInitialize = false;      // "method" is the string "initialize"
  std::optional<std::string> id;  // the "id" member as compact JSON text
};

// A message line as the relay needs it. Any JSON value is a message.
struct Message {
  bool valid = false;
  bool isBatch = false;
  std::vector<Entry> entries;  // one for an object, one per batch element
};

Message readMessage(const std::string& line);

// A server answer. Only an object or an array is valid.
struct Answer {
  bool valid = false;
  std::string text;             // compact, one line; empty unless asked for
  bool resultIsObject = false;  // top-level object whose "result" is one
  std::optional<std::string> protocolVersion;  // result.protocolVersion
  std::optional<std::size_t> toolCount;        // length of result.tools
};

Answer readAnswer(const std::string& body, bool withText = true);

// A top-level member of a configuration file; `value` is empty when the
// member is not a JSON string.
struct Member {
  std::string key;
  std::optional<std::string> value;
};

// The top-level members of a strict JSON object, in file order; nothing
// when the text is not exactly one JSON object.
std::optional<std::vector<Member>> readObject(const std::string& text);

// Appends `text` as a JSON string. Ill-formed UTF-8 in it becomes U+FFFD,
// so what is written always parses.
void appendString(std::string& out, std::string_view text);

}  // namespace tessaril::json
