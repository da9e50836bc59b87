#include "json/message.h"

#include <algorithm>

#include "json/walk.h"

namespace tessaril::json {
namespace {

using walk::CompactWriter;

// Follows the members that make a JSON-RPC message while the writer
// captures each "id" value, and a cancellation's params.requestId, as
// compact text.
class MessageSink {
 public:
  explicit MessageSink(Message& m) : m_(m), capture_(id_) {}

  void beginObject() {
    const bool params = pending_ == Pending::params;
    valueStarts(/*scalar=*/false);
    if (depth_ == 0 || (depth_ == 1 && m_.isBatch)) {
      m_.entries.emplace_back().isObject = true;
      entryDepth_ = depth_ + 1;
    }
    if (capturing_) capture_.beginObject();
    ++depth_;
    if (params) paramsDepth_ = depth_;
  }
  void beginArray() {
    valueStarts(false);
    if (depth_ == 0) m_.isBatch = true;
    if (depth_ == 1 && m_.isBatch) m_.entries.push_back(Entry{});
    if (capturing_) capture_.beginArray();
    ++depth_;
  }
  void end(bool object) {
    --depth_;
    if (depth_ < paramsDepth_) paramsDepth_ = -1;
    if (capturing_) {
      capture_.end(object);
      if (depth_ == captureDepth_) finishCapture();
    }
  }
  void comma() {
    if (capturing_ && depth_ > captureDepth_) capture_.comma();
  }
  void key(std::string_view k) {
    if (capturing_) {
      capture_.key(k);
      return;
    }
    pending_ = Pending::none;
    if (depth_ == paramsDepth_ && k == "requestId") {
      pending_ = Pending::requestId;
    }
    if (depth_ != entryDepth_) return;
    if (k == "method") pending_ = Pending::method;
    if (k == "id") pending_ = Pending::id;
    if (k == "params") pending_ = Pending::params;
  }
  void string(std::string_view s) {
    valueStarts(true, s);
    if (capturing_) capture_.string(s);
    scalarEnds();
  }
  void number(std::string_view raw) { scalarLike(raw, &CompactWriter::number); }
  // A string the library would not decode: never "initialize", never a
  // member the relay looks for.
  bool rewritten(std::string_view contents) {
    valueStarts(true);
    if (capturing_) capture_.rewritten(contents);
    scalarEnds();
    return true;
  }
  bool rewrittenKey(std::string_view contents) {
    if (capturing_) return capture_.rewrittenKey(contents);
    pending_ = Pending::none;
    return true;
  }
  void literal(std::string_view raw) {
    scalarLike(raw, &CompactWriter::literal);
  }

 private:
  enum class Pending { none, method, id, params, requestId };

  void scalarLike(std::string_view raw,
                  void (CompactWriter::*write)(std::string_view)) {
    valueStarts(true);
    if (capturing_) (capture_.*write)(raw);
    scalarEnds();
  }
  // `method`: the value when it is a string.
  void valueStarts(bool scalar, std::optional<std::string_view> method = {}) {
    if (depth_ == 1 && m_.isBatch && scalar) m_.entries.push_back(Entry{});
    if (pending_ == Pending::none) return;
    Entry& e = m_.entries.back();
    if (pending_ == Pending::method) {
      e.hasMethod = true;
      e.isInitialize = method == "initialize";
      e.isCancellation = method == "notifications/cancelled";
    } else if (pending_ == Pending::id || pending_ == Pending::requestId) {
      id_.clear();
      capturing_ = true;
      captureDepth_ = depth_;
      capturingRequestID_ = pending_ == Pending::requestId;
    }
    pending_ = Pending::none;
  }
  void scalarEnds() {
    if (capturing_ && depth_ == captureDepth_) finishCapture();
  }
  void finishCapture() {
    capturing_ = false;
    (capturingRequestID_ ? m_.entries.back().cancelledID
                         : m_.entries.back().id) = id_;
  }

  Message& m_;
  std::string id_;
  CompactWriter capture_;
  int depth_ = 0;
  int entryDepth_ = -1;
  Pending pending_ = Pending::none;
  bool capturing_ = false;
  bool capturingRequestID_ = false;
  int captureDepth_ = 0;
  int paramsDepth_ = -1;  // inside the entry's params object
};

// The end of the JSON string that starts at text[at] ('"'), just past its
// closing quote; npos when it does not end.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Looks at a message too deep to read: whether it nests deeper than the
// readers go and, for an object, the scalar "id" among its top-level
// members when it also has a "method". Strings are skipped whole, so
// brackets inside them do not count.
void lookIntoDeep(std::string_view text, Parser& parser, Message& m) {
  std::size_t depth = 0, deepest = 0;
  bool hasMethod = false;
  std::optional<std::string_view> id;
  std::string_view key;  // the top-level member being read, once keyed
  bool keyed = false;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool object = first != std::string_view::npos && text[first] == '{';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = stringEnd(text, i);
      if (end == std::string_view::npos) return;
      const std::string_view token = text.substr(i, end - i);
      if (depth == 1 && object) {
        if (!keyed) {
          key = token;
          keyed = true;
          if (token == "\"method\"") hasMethod = true;
        } else if (key == "\"id\"") {
          id = token;
        }
      }
      i = end - 1;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 1) {
      keyed = false;
    } else if (depth == 1 && object && keyed && key == "\"id\"" && c != ':' &&
               c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      // A number or a literal runs up to the next delimiter.
      std::size_t end = text.find_first_of(",} \t\r\n", i);
      if (end == std::string_view::npos) end = text.size();
      id = text.substr(i, end - i);
      i = end - 1;
    }
  }
  m.tooDeep = deepest > kMaxDepth;
  if (!m.tooDeep || !hasMethod || !id || *id == "null") return;
  // What is echoed must itself be one JSON scalar.
  Message alone;
  MessageSink sink(alone);
  const std::string copy(*id);
  if (walk::parse(parser, Padded(copy), /*fragments=*/true, sink)) {
    m.deepID = copy;
  }
}

}  // namespace

Message readMessage(const Padded& line, Parser& parser) {
  Message m;
  MessageSink sink(m);
  m.valid = walk::parse(parser, line, /*fragments=*/true, sink);
  if (!m.valid) {
    m.entries.clear();
    lookIntoDeep(line.view(), parser, m);
  }
  return m;
}

bool opensSession(const Message& message) {
  for (const Entry& entry : message.entries) {
    if (entry.isInitialize) return true;
  }
  return false;
}

std::vector<std::string> requestIDs(const Message& message) {
  std::vector<std::string> ids;
  for (const auto& entry : message.entries) {
    if (entry.isObject && entry.hasMethod && entry.id && *entry.id != "null") {
      ids.push_back(*entry.id);
    }
  }
  return ids;
}

}  // namespace tessaril::json
