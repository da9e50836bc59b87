/*
 * Implements the oracle declared in the header. Each parse optionally repairs UTF-8, then rewrites
 * the text in one pass: numbers beyond 64 bits become markers and, when lenient, lone surrogate
 * escapes get the half marker. Only then does the chosen slot's DOM parser see it. The marker map
 * is shared by both slots and cleared only when slot 0 parses, so a big number in a slot 1 text
 * gets the same marker it had in the slot 0 text parsed just before, and sameValue can compare
 * values across slots.
 */
#include "oracle.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "json/padded.h"
#include "text/utf8.h"

namespace tessaril::fuzz {
namespace {

namespace dom = simdjson::dom;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is one JSON number, by the grammar alone.
bool isNumber(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n || !isDigit(t[i])) return false;
  // A leading 0 takes no more digits, so "01" stops after the 0 and fails the final check.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    if (++i == n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  return i == n;
}

// Whether a JSON number lies beyond what the DOM parser holds: an integer
// outside int64 and uint64, or any number whose double overflows.
bool isBig(std::string_view t) {
  // The grammar forbids leading zeros, so digit counts compare magnitudes and equal counts compare
  // as strings. For example 18446744073709551616 has 20 digits like the limit and sorts above it,
  // so it is big; -9223372036854775808 equals its limit and is not.
  if (t.find_first_of(".eE") == std::string_view::npos) {
    const bool negative = t.front() == '-';
    const std::string_view digits = negative ? t.substr(1) : t;
    const std::string_view limit =
        negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
  }
  const std::string copy(t);
  // strtod reports ERANGE for both overflow and underflow; only an overflow returns a value beyond
  // ±1. So 1e400 and -1.5e+400 are big, while 1e-400, which comes back near zero, is kept.
  errno = 0;
  const double value = std::strtod(copy.c_str(), nullptr);
  return errno == ERANGE && (value > 1 || value < -1);
}

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The code unit of the "\\uXXXX" at text[at], or -1.
long unitAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

Oracle::Oracle(bool lenient) : lenient_(lenient) {
  for (auto& parser : parsers_) {
    if (parser.allocate(4096, json::kMaxDepth)) std::abort();
  }
}

std::string Oracle::replaceBigNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      const long unit = lenient_ ? unitAt(text, i) : -1;
      if (isSurrogate(unit)) {
        const long next = unitAt(text, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append(kHalfMarker).append(text.substr(i + 2, 4));
          i += 6;
        }
        continue;
      }
      out.push_back(c);
      // A backslash takes the next byte with it, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    if (c != '-' && !isDigit(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The run of number characters is taken greedily, so text such as "1-2" that is not one number
    // is copied unchanged for the parser to refuse.
    std::size_t end = i;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    if (isNumber(token) && isBig(token)) {
      auto found = markers_.find(token);
      if (found == markers_.end()) {
        // Markers count up from INT64_MIN + 1000, one per distinct text, so they fit int64 and
        // read as integers. The first big number gets INT64_MIN + 1000, the next new one INT64_MIN
        // + 1001.
        const auto marker =
            static_cast<std::int64_t>(markers_.size()) + (INT64_MIN + 1000);
        found =
            markers_.emplace(std::string(token), std::to_string(marker)).first;
      }
      out.append(found->second);
    } else {
      out.append(token);
    }
    i = end;
  }
  return out;
}

bool Oracle::parse(int slot, std::string_view text) {
  if (slot == 0) markers_.clear();
  std::string repaired(text);
  if (lenient_) tessaril::text::repairUtf8(repaired);
  const std::string replaced = replaceBigNumbers(repaired);
  return !parsers_[slot].parse(replaced).get(roots_[slot]);
}

bool sameValue(dom::element a, dom::element b) {
  // Pairs are pushed as children are met and popped from the back, so deep nesting needs no
  // recursion, and the first mismatch returns at once.
  std::vector<std::pair<dom::element, dom::element>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x.type() != y.type()) return false;
    switch (x.type()) {
      case dom::element_type::ARRAY: {
        const dom::array xs = x.get_array().value_unsafe();
        const dom::array ys = y.get_array().value_unsafe();
        auto i = xs.begin();
        auto j = ys.begin();
        for (; i != xs.end() && j != ys.end(); ++i, ++j) {
          todo.emplace_back(*i, *j);
        }
        if (i != xs.end() || j != ys.end()) return false;
        break;
      }
      case dom::element_type::OBJECT: {
        const dom::object xs = x.get_object().value_unsafe();
        const dom::object ys = y.get_object().value_unsafe();
        auto i = xs.begin();
        auto j = ys.begin();
        for (; i != xs.end() && j != ys.end(); ++i, ++j) {
          if (i.key() != j.key()) return false;
          todo.emplace_back(i.value(), j.value());
        }
        if (i != xs.end() || j != ys.end()) return false;
        break;
      }
      case dom::element_type::INT64:
        if (x.get_int64().value_unsafe() != y.get_int64().value_unsafe()) {
          return false;
        }
        break;
      case dom::element_type::UINT64:
        if (x.get_uint64().value_unsafe() != y.get_uint64().value_unsafe()) {
          return false;
        }
        break;
      case dom::element_type::DOUBLE:
        // Plain double comparison, so -0.0 and 0.0 count as equal here.
        if (x.get_double().value_unsafe() != y.get_double().value_unsafe()) {
          return false;
        }
        break;
      case dom::element_type::STRING:
        if (x.get_string().value_unsafe() != y.get_string().value_unsafe()) {
          return false;
        }
        break;
      case dom::element_type::BOOL:
        if (x.get_bool().value_unsafe() != y.get_bool().value_unsafe()) {
          return false;
        }
        break;
      case dom::element_type::NULL_VALUE:
        break;
    }
  }
  return true;
}

}  // namespace tessaril::fuzz
