#include "json/message.h"

#include "json/walk.h"

namespace tessaril::json {
namespace {

using walk::CompactWriter;

// Follows the members that make a JSON-RPC message while the writer
// captures each "id" value as compact text.
class MessageSink {
 public:
  explicit MessageSink(Message& m) : m_(m), capture_(id_) {}

  void beginObject() {
    valueStarts(/*scalar=*/false);
    if (depth_ == 0 || (depth_ == 1 && m_.isBatch)) {
      m_.entries.emplace_back().isObject = true;
      entryDepth_ = depth_ + 1;
    }
    if (capturing_) capture_.beginObject();
    ++depth_;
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
    if (depth_ != entryDepth_) return;
    if (k == "method") pending_ = Pending::method;
    if (k == "id") pending_ = Pending::id;
  }
  void string(std::string_view s) {
    valueStarts(true, s == "initialize");
    if (capturing_) capture_.string(s);
    scalarEnds();
  }
  void number(std::string_view raw) { scalarLike(raw, &CompactWriter::number); }
  void literal(std::string_view raw) {
    scalarLike(raw, &CompactWriter::literal);
  }

 private:
  enum class Pending { none, method, id };

  void scalarLike(std::string_view raw,
                  void (CompactWriter::*write)(std::string_view)) {
    valueStarts(true);
    if (capturing_) (capture_.*write)(raw);
    scalarEnds();
  }
  void valueStarts(bool scalar, bool initialize = false) {
    if (depth_ == 1 && m_.isBatch && scalar) m_.entries.push_back(Entry{});
    if (pending_ == Pending::none) return;
    Entry& e = m_.entries.back();
    if (pending_ == Pending::method) {
      e.hasMethod = true;
      e.isInitialize = initialize;
    } else {
      id_.clear();
      capturing_ = true;
      captureDepth_ = depth_;
    }
    pending_ = Pending::none;
  }
  void scalarEnds() {
    if (capturing_ && depth_ == captureDepth_) finishCapture();
  }
  void finishCapture() {
    capturing_ = false;
    m_.entries.back().id = id_;
  }

  Message& m_;
  std::string id_;
  CompactWriter capture_;
  int depth_ = 0;
  int entryDepth_ = -1;
  Pending pending_ = Pending::none;
  bool capturing_ = false;
  int captureDepth_ = 0;
};

}  // namespace

Message readMessage(const Padded& line) {
  Message m;
  MessageSink sink(m);
  m.valid = walk::parse(line, /*fragments=*/true, sink);
  if (!m.valid) m.entries.clear();
  return m;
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
