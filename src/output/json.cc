#include "output/json.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

#include "output/text.h"

namespace tessaril::json {
namespace {

namespace od = simdjson::ondemand;

// Documents above this size get a parser of their own, so that a thread that
// once relayed a 100 MB answer does not keep 100 MB of parser buffers; below
// it, a thread keeps its parser's buffers for the next multi-MB screenshot.
constexpr std::size_t kKeepParserBelow = 16 << 20;

// The JSON number grammar. The library's number getters refuse integers
// beyond 64 bits, which answers may legitimately hold, so numbers are
// checked here and copied as written.
bool isNumber(std::string_view t) {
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
std::string_view trimJsonSpace(std::string_view t) {
  while (!t.empty()) {
    const char c = t.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    t.remove_suffix(1);
  }
  return t;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes is a control character, '"' or '\'.
inline bool wordNeedsEscape(std::uint64_t w) {
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hasQuote = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t hasBackslash = (backslash - kOnes) & ~backslash & kHighs;
  return (below20 | hasQuote | hasBackslash) != 0;
}

inline bool byteNeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + j, 8);
      if (wordNeedsEscape(w)) break;
      j += 8;
    }
    while (j < n && !byteNeedsEscape(static_cast<unsigned char>(p[j]))) ++j;
    out.append(p + i, j - i);
    if (j == n) break;
    const auto c = static_cast<unsigned char>(p[j]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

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

 private:
  std::string& out_;
};

struct NullWriter {
  void beginObject() {}
  void beginArray() {}
  void end(bool) {}
  void comma() {}
  void key(std::string_view) {}
  void string(std::string_view) {}
  void number(std::string_view) {}
  void literal(std::string_view) {}
};

struct Frame {
  bool object = false;
  bool first = true;
  od::object_iterator members;
  od::array_iterator elements;
};

// Reads one scalar value into the sink. `v` is not a container.
template <class Sink>
bool scalar(od::value& v, od::json_type type, Sink& sink) {
  switch (type) {
    case od::json_type::string: {
      // A string without a backslash reads as it stands: its bytes were
      // checked as UTF-8 and for raw control characters with the whole
      // document. Taking it in place spares a multi-MB screenshot a copy.
      const std::string_view raw = trimJsonSpace(v.raw_json_token());
      if (raw.size() >= 2 &&
          std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
        if (v.get_raw_json_string().error()) return false;
        sink.string(raw.substr(1, raw.size() - 2));
        return true;
      }
      std::string_view s;
      if (v.get_string().get(s)) return false;
      sink.string(s);
      return true;
    }
    case od::json_type::number: {
      // Left unconsumed on purpose: the iterator skips a number token
      // safely, and consuming it would fail on integers beyond 64 bits.
      const std::string_view raw = trimJsonSpace(v.raw_json_token());
      if (!isNumber(raw)) return false;
      sink.number(raw);
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      sink.literal(b ? "true" : "false");
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return false;
      sink.literal("null");
      return true;
    }
    default:
      return false;
  }
}

// Walks an object or array without recursion. Every value is read, strings
// included: a string left unread lets the iterator mistake a following ':'
// for the start of a member.
template <class Sink>
bool walkContainer(od::value root, od::json_type rootType, Sink& sink) {
  std::vector<Frame> stack;
  auto open = [&](od::value& v, od::json_type type) {
    if (stack.size() >= kMaxDepth) return false;
    Frame f;
    if (type == od::json_type::object) {
      od::object o;
      if (v.get_object().get(o) || o.begin().get(f.members)) return false;
      f.object = true;
      sink.beginObject();
    } else {
      od::array a;
      if (v.get_array().get(a) || a.begin().get(f.elements)) return false;
      sink.beginArray();
    }
    stack.push_back(f);
    return true;
  };
  if (!open(root, rootType)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.first) {
      if (f.object) {
        ++f.members;
      } else {
        ++f.elements;
      }
    }
    const bool more =
        f.object ? f.members != f.members : f.elements != f.elements;
    if (!more) {
      sink.end(f.object);
      stack.pop_back();
      continue;
    }
    if (!f.first) sink.comma();
    f.first = false;
    od::value v;
    if (f.object) {
      od::field member;
      if ((*f.members).get(member)) return false;
      std::string_view key;
      if (member.unescaped_key().get(key)) return false;
      sink.key(key);
      v = member.value();
    } else {
      if ((*f.elements).get(v)) return false;
    }
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      if (!open(v, type)) return false;
    } else if (!scalar(v, type, sink)) {
      return false;
    }
  }
  return true;
}

// Walks a whole document and checks that nothing follows it. Scalars at the
// top level are taken only when `fragments` allows them. `text` is what the
// parser reads: the input itself or its padded copy.
template <class Sink>
bool walkDocument(od::document& doc, std::string_view text, bool fragments,
                  Sink& sink) {
  od::json_type type;
  if (doc.type().get(type)) return false;
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    if (doc.get_value().get(root)) return false;
    if (!walkContainer(root, type, sink)) return false;
  } else {
    if (!fragments) return false;
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        if (doc.get_string().get(s)) return false;
        sink.string(s);
        break;
      }
      case od::json_type::number:
      case od::json_type::boolean:
      case od::json_type::null: {
        std::string_view raw;
        if (doc.raw_json_token().get(raw)) return false;
        // A lone scalar's token runs to the end of the input; a shorter one
        // means that something else follows it. The token itself is checked
        // here too: the library reads "false1" at the top level as false.
        if (raw.data() + raw.size() != text.data() + text.size()) {
          return false;
        }
        raw = trimJsonSpace(raw);
        if (type == od::json_type::number) {
          if (!isNumber(raw)) return false;
          sink.number(raw);
          return true;
        }
        const bool whole = type == od::json_type::null
                               ? raw == "null"
                               : raw == "true" || raw == "false";
        if (!whole) return false;
        sink.literal(raw);
        return true;
      }
      default:
        return false;
    }
  }
  // The iterator stops after the first value and gives up silently on some
  // errors; only an intact iterator at the very end means one whole text.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Parses `input` in place when it has room for the parser's look-ahead,
// else from a padded copy, and walks it into `sink`.
template <class Sink>
bool parse(const std::string& input, bool fragments, Sink& sink) {
  thread_local od::parser shared;
  od::parser own;
  const bool big = input.size() >= kKeepParserBelow;
  od::parser& parser = big ? own : shared;
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  if (input.capacity() - input.size() >= simdjson::SIMDJSON_PADDING) {
    view = simdjson::padded_string_view(input.data(), input.size(),
                                        input.capacity());
  } else {
    copy = simdjson::padded_string(input);
    view = copy;
  }
  od::document doc;
  if (parser.iterate(view).get(doc)) return false;
  return walkDocument(doc, view, fragments, sink);
}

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
    if (depth_ == 1 && fresh_) members_.back().value = std::string(s);
    starts();
  }
  void number(std::string_view) { starts(); }
  void literal(std::string_view) { starts(); }

 private:
  void starts() { fresh_ = false; }

  std::vector<Member>& members_;
  int depth_ = 0;
  bool fresh_ = false;
};

}  // namespace

void pad(std::string& bytes) {
  if (bytes.capacity() - bytes.size() < kPadding) {
    bytes.reserve(bytes.size() + kPadding);
  }
}

Message readMessage(const std::string& line) {
  Message m;
  MessageSink sink(m);
  m.valid = parse(line, /*fragments=*/true, sink);
  if (!m.valid) m.entries.clear();
  return m;
}

Answer readAnswer(const std::string& body, bool withText) {
  Answer a;
  if (withText) {
    // Compact output is never longer than its input: escapes only shrink.
    a.text.reserve(body.size() + 1);
    AnswerSink<CompactWriter> sink(a, CompactWriter(a.text));
    a.valid = parse(body, /*fragments=*/false, sink);
  } else {
    AnswerSink<NullWriter> sink(a, NullWriter{});
    a.valid = parse(body, /*fragments=*/false, sink);
  }
  if (!a.valid) a = Answer{};
  return a;
}

std::optional<std::vector<Member>> readObject(const std::string& text) {
  std::vector<Member> members;
  ObjectSink sink(members);
  if (!parse(text, /*fragments=*/false, sink)) return std::nullopt;
  // An array parses too, but only an object is a configuration.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  return members;
}

void appendString(std::string& out, std::string_view text) {
  if (output::isValidUtf8(text)) {
    appendEscaped(out, text);
    return;
  }
  std::string repaired(text);
  output::repairUtf8(repaired);
  appendEscaped(out, repaired);
}

}  // namespace tessaril::json
