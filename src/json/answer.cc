#include "json/answer.h"

#include "json/walk.h"
#include "text/utf8.h"

namespace tessaril::json {
namespace {

using walk::CompactWriter;

// Writes an answer compact while noting what the relay and the check read
// from it: whether "result" is an object, its "protocolVersion" and the
// length of its "tools"; and where each response lies in the text, with its
// id and error.
class AnswerSink {
 public:
  AnswerSink(Answer& a, CompactWriter w) : a_(a), w_(w) {}

  void beginObject() {
    starts(Kind::object);
    w_.beginObject();
    ++depth_;
  }
  void beginArray() {
    starts(Kind::array);
    w_.beginArray();
    ++depth_;
  }
  void end(bool object) {
    --depth_;
    if (depth_ == 1) inResult_ = false;
    if (depth_ == 2) inTools_ = false;
    w_.end(object);
    ended();
  }
  void comma() { w_.comma(); }
  void key(std::string_view k) {
    pending_ = Pending::none;
    if (depth_ == responseDepth_) {
      if (k == "id") pending_ = Pending::id;
      if (k == "error") pending_ = Pending::error;
      if (k == "method") a_.responses.back().hasMethod = true;
    }
    member_ = Member::other;
    if (depth_ == 1 && !topIsArray_ && k == "result") member_ = Member::result;
    if (depth_ == 2 && inResult_ && k == "protocolVersion") {
      member_ = Member::protocolVersion;
    }
    if (depth_ == 2 && inResult_ && k == "tools") member_ = Member::tools;
    w_.key(k);
  }
  void string(std::string_view s) {
    const bool version = member_ == Member::protocolVersion;
    starts(Kind::scalar);
    if (version) a_.protocolVersion = std::string(s);
    w_.string(s);
    ended();
  }
  void number(std::string_view raw) {
    starts(Kind::scalar);
    w_.number(raw);
    ended();
  }
  // Strings the library would not decode are kept as written; none is a
  // protocol version.
  bool rewritten(std::string_view contents) {
    starts(Kind::scalar);
    w_.rewritten(contents);
    ended();
    return true;
  }
  bool rewrittenKey(std::string_view contents) {
    pending_ = Pending::none;
    member_ = Member::other;
    return w_.rewrittenKey(contents);
  }
  void literal(std::string_view raw) {
    starts(Kind::scalar);
    w_.literal(raw);
    ended();
  }

 private:
  enum class Kind { object, array, scalar };
  enum class Member { other, result, protocolVersion, tools };
  enum class Pending { none, id, error };

  void starts(Kind kind) {
    if (depth_ == 0 && kind == Kind::array) {
      topIsArray_ = true;
      a_.isBatch = true;
    }
    // A response starts: the top-level object, or an element of the array.
    if (depth_ == 0 ? kind == Kind::object : depth_ == 1 && topIsArray_) {
      Response& r = a_.responses.emplace_back();
      r.isObject = kind == Kind::object;
      r.begin = w_.size();
      responseDepth_ = r.isObject ? depth_ + 1 : -1;
      responseEnds_ = depth_;
    }
    if (pending_ != Pending::none) {
      valueAt_ = w_.size();
      valueEnds_ = depth_;
      capturing_ = pending_;
      pending_ = Pending::none;
    }
    if (depth_ == 3 && inTools_) ++*a_.toolCount;
    switch (member_) {
      case Member::result:
        a_.resultIsObject = kind == Kind::object;
        a_.protocolVersion.reset();
        a_.toolCount.reset();
        inResult_ = kind == Kind::object;
        break;
      case Member::protocolVersion:
        a_.protocolVersion.reset();
        break;
      case Member::tools:
        a_.toolCount.reset();
        if (kind == Kind::array) {
          a_.toolCount = 0;
          inTools_ = true;
        }
        break;
      case Member::other:
        break;
    }
    // Any value of a repeated member replaces the earlier one; string()
    // sets protocolVersion again after this has cleared it.
    member_ = Member::other;
  }

  // After a value was written: closes the id or error being captured, and
  // the response.
  void ended() {
    if (capturing_ != Pending::none && depth_ == valueEnds_) {
      Response& r = a_.responses.back();
      if (capturing_ == Pending::id) {
        r.id = a_.text.substr(valueAt_, w_.size() - valueAt_);
        r.idBegin = valueAt_;
        r.idEnd = w_.size();
      } else {
        r.hasError = true;
        r.errorBegin = valueAt_;
        r.errorEnd = w_.size();
      }
      capturing_ = Pending::none;
    }
    if (!a_.responses.empty() && depth_ == responseEnds_) {
      a_.responses.back().end = w_.size();
      responseEnds_ = -1;
    }
  }

  Answer& a_;
  CompactWriter w_;
  int depth_ = 0;
  int responseDepth_ = -1;  // where a response's members are
  int responseEnds_ = -1;   // the depth at which the response ends
  Pending pending_ = Pending::none;
  Pending capturing_ = Pending::none;
  std::size_t valueAt_ = 0;
  int valueEnds_ = -1;
  bool topIsArray_ = false;
  bool inResult_ = false;
  bool inTools_ = false;
  Member member_ = Member::other;
};

Answer read(const Padded& body, Parser& parser) {
  Answer a;
  // Compact output is never longer than its input: escapes only shrink.
  a.text.reserve(body.size() + 1);
  AnswerSink sink(a, CompactWriter(a.text));
  a.valid = walk::parse(parser, body, /*fragments=*/false, sink);
  if (!a.valid) a = Answer{};
  return a;
}

}  // namespace

Answer readAnswer(const Padded& body, Parser& parser) {
  Answer a = read(body, parser);
  if (!a.valid && !text::isValidUtf8(body.view())) {
    // Ill-formed UTF-8 becomes U+FFFD, as in input lines, rather than
    // costing the agent the whole answer.
    std::string repaired(body.view());
    text::repairUtf8(repaired);
    a = read(Padded(std::move(repaired)), parser);
  }
  return a;
}

}  // namespace tessaril::json
