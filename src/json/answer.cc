#include "json/answer.h"

#include "json/walk.h"

namespace tessaril::json {
namespace {

using walk::CompactWriter;
using walk::NullWriter;

// Writes an answer compact while noting what the relay and the check read
// from it: whether "result" is an object, its "protocolVersion" and the
// length of its "tools".
template <class Writer>
class AnswerSink {
 public:
  AnswerSink(Answer& a, Writer w) : a_(a), w_(w) {}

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
  }
  void comma() { w_.comma(); }
  void key(std::string_view k) {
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
  }
  void number(std::string_view raw) {
    starts(Kind::scalar);
    w_.number(raw);
  }
  void literal(std::string_view raw) {
    starts(Kind::scalar);
    w_.literal(raw);
  }

 private:
  enum class Kind { object, array, scalar };
  enum class Member { other, result, protocolVersion, tools };

  void starts(Kind kind) {
    if (depth_ == 0 && kind == Kind::array) topIsArray_ = true;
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

  Answer& a_;
  Writer w_;
  int depth_ = 0;
  bool topIsArray_ = false;
  bool inResult_ = false;
  bool inTools_ = false;
  Member member_ = Member::other;
};

}  // namespace

Answer readAnswer(const Padded& body, bool withText) {
  Answer a;
  if (withText) {
    // Compact output is never longer than its input: escapes only shrink.
    a.text.reserve(body.size() + 1);
    AnswerSink<CompactWriter> sink(a, CompactWriter(a.text));
    a.valid = walk::parse(body, /*fragments=*/false, sink);
  } else {
    AnswerSink<NullWriter> sink(a, NullWriter{});
    a.valid = walk::parse(body, /*fragments=*/false, sink);
  }
  if (!a.valid) a = Answer{};
  return a;
}

}  // namespace tessaril::json
