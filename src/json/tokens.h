// What the walk reads from a document's raw text where the JSON library's
// own getters will not serve: numbers as written, string tokens it will not
// decode, and keys as they stand. Private to src/json.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/escape.h"

namespace tessaril::json::walk {

// The JSON number grammar. The library's number getters refuse integers
// beyond 64 bits, which answers may legitimately hold, so numbers are
// checked here and copied as written.
inline bool isNumber(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) {
    return k < n && t[k] >= '0' && t[k] <= '9';
  };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// A raw scalar token runs up to the next structural character, so it
// carries the white space in front of it.
inline std::string_view trimJsonSpace(std::string_view t) {
  while (!t.empty()) {
    const char c = t.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    t.remove_suffix(1);
  }
  return t;
}

// A string the JSON library will not decode, though it is valid JSON (an
// escaped half of a surrogate pair), rewritten into `out` from its raw
// token. False when it is no JSON string after all.
inline bool rewrite(std::string_view token, std::string& out) {
  token = trimJsonSpace(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return false;
  }
  out.clear();
  return appendRewritten(out, token.substr(1, token.size() - 2));
}

// The raw contents of a key, which starts at `start` (just past its
// opening quote) and ends at the first quote that no backslash escapes.
// The document's padding holds the scan: the parser has found the quote.
inline std::string_view rawKey(const char* start) {
  const char* p = start;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

}  // namespace tessaril::json::walk
