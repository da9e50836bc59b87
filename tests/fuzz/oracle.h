// A second opinion on JSON for the fuzz targets: the JSON library's DOM
// parser, which shares no code with the project's reader (an iterative walk
// over the library's on-demand API). Where the two disagree about whether a
// text is JSON, or about what it holds, one of them is wrong.
//
// The DOM parser refuses numbers beyond 64 bits, which the project keeps as
// written. Before parsing, each such number is replaced by a marker number
// that stands for its exact text, the same marker wherever the same text
// occurs; a refusal can then only mean that the text is not JSON. Its depth
// limit is raised to the project's, so no document is exempt.
//
// A lenient oracle reads what the project takes beyond the library: text
// with ill-formed UTF-8 is repaired first, as the project repairs it, and
// an escaped half of a surrogate pair ("\ud83d", which the library refuses)
// becomes U+E000 followed by its four hex digits as written, so that each
// half still differs from every other.
//
// Not thread-safe; each fuzz process makes one Oracle and uses it alone.
#pragma once

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace tessaril::fuzz {

class Oracle {
 public:
  explicit Oracle(bool lenient = false);

  // Parses `text` (after replacing numbers beyond 64 bits) with the parser
  // of `slot` 0 or 1; the root stays usable until that slot parses again.
  // Returns whether the text is one JSON value of any kind.
  bool parse(int slot, std::string_view text);
  simdjson::dom::element root(int slot) const { return roots_[slot]; }

 private:
  std::string replaceBigNumbers(std::string_view text);

  bool lenient_;
  simdjson::dom::parser parsers_[2];
  simdjson::dom::element roots_[2];
  std::map<std::string, std::string, std::less<>> markers_;
};

// Whether two values are equal: same kinds, same numbers (integers and
// doubles kept apart, as the parser classifies them), same strings, members
// in the same order with the same keys. Iterative, so depth is no concern.
bool sameValue(simdjson::dom::element a, simdjson::dom::element b);

// The marker a lenient oracle puts before each half of a surrogate pair.
inline constexpr std::string_view kHalfMarker = "\xEE\x80\x80";  // U+E000

// Ends the process as a crash that libFuzzer records, with the input saved.
[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what,
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
               detail.data());
  std::abort();
}

}  // namespace tessaril::fuzz
