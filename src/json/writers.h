// Where a walk's events go when they are written: compact JSON text.
// Private to src/json.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/escape.h"

namespace tessaril::json::walk {

// Writes the events of a walk as compact JSON.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}
  void beginObject() { out_.push_back('{'); }
  void beginArray() { out_.push_back('['); }
  void end(bool object) { out_.push_back(object ? '}' : ']'); }
  void comma() { out_.push_back(','); }
  void key(std::string_view k) {
    appendEscaped(out_, k);
    out_.push_back(':');
  }
  void string(std::string_view s) { appendEscaped(out_, s); }
  void number(std::string_view raw) { out_.append(raw); }
  void literal(std::string_view raw) { out_.append(raw); }
  std::size_t size() const { return out_.size(); }
  // Contents already written as appendRewritten gives them.
  bool rewritten(std::string_view contents) {
    out_.push_back('"');
    out_.append(contents);
    out_.push_back('"');
    return true;
  }
  bool rewrittenKey(std::string_view contents) {
    rewritten(contents);
    out_.push_back(':');
    return true;
  }

 private:
  std::string& out_;
};

}  // namespace tessaril::json::walk
