/*
 * Reads the members of a top-level JSON object in their order, each key with its value when that
 * value is a string and nullopt otherwise. ObjectSink records keys found at depth one and uses
 * fresh_ to take only the value right after such a key. readObject then refuses any parse whose
 * text does not start with '{'.
 */
#include "json/object.h"

#include "json/walk.h"

namespace tessaril::json {
namespace {

class ObjectSink {
 public:
  explicit ObjectSink(std::vector<Member>& members) : members_(members) {}
  void beginObject() {
    starts();
    ++depth_;
  }
  void beginArray() {
    starts();
    ++depth_;
  }
  void end(bool) { --depth_; }
  void comma() {}
  void key(std::string_view k) {
    if (depth_ == 1) {
      members_.push_back(Member{std::string(k), std::nullopt});
      fresh_ = true;
    }
  }
  void string(std::string_view s) {
    // fresh_ is set by a depth-one key and cleared by starts() on any value, so a string counts
    // only as that key's own value.
    if (depth_ == 1 && fresh_) members_.back().value = std::string(s);
    starts();
  }
  void number(std::string_view) { starts(); }
  // The browser's files hold no such string; one that does is no
  // configuration.
  bool rewritten(std::string_view) { return false; }
  bool rewrittenKey(std::string_view) { return false; }
  void literal(std::string_view) { starts(); }

 private:
  void starts() { fresh_ = false; }

  std::vector<Member>& members_;
  int depth_ = 0;
  bool fresh_ = false;
};

}  // namespace

std::optional<std::vector<Member>> readObject(const Padded& text,
                                              Parser& parser) {
  std::vector<Member> members;
  ObjectSink sink(members);
  if (!walk::parse(parser, text, /*fragments=*/false, sink)) {
    return std::nullopt;
  }
  // An array parses too, but only an object is a configuration.
  const auto first = text.view().find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text.view()[first] != '{') {
    return std::nullopt;
  }
  return members;
}

}  // namespace tessaril::json
