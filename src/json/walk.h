// The walk over a parsed document that every reader of this folder shares:
// it reports each value to a sink, in document order, without recursion.
// Private to src/json: the one place that knows the JSON library. Parses
// with the buffers of the caller's Parser.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.h"
#include "json/padded.h"
#include "json/parser.h"
#include "json/tokens.h"
#include "json/writers.h"

namespace tessaril::json {

struct Parser::Buffers {
  simdjson::ondemand::parser parser;
};

namespace walk {

namespace od = simdjson::ondemand;

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

// Documents above this size get a parser of their own, so that a loop that
// once relayed a 100 MB answer does not keep 100 MB of parser buffers; below
// it, a Parser keeps its buffers for the next multi-MB screenshot.
inline constexpr std::size_t kKeepParserBelow = 16 << 20;

struct Frame {
  bool object = false;
  bool first = true;
  od::object_iterator members;
  od::array_iterator elements;
};

// Reads one scalar value into the sink. `v` is not a container; `scratch`
// holds a string that has to be rewritten.
template <class Sink>
bool scalar(od::value& v, od::json_type type, Sink& sink,
            std::string& scratch) {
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
      if (!v.get_string().get(s)) {
        sink.string(s);
        return true;
      }
      return rewrite(raw, scratch) && sink.rewritten(scratch);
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
bool walkContainer(od::value root, od::json_type rootType, Sink& sink,
                   std::string& scratch) {
  std::vector<Frame> stack;
  auto descend = [&](od::value& v, od::json_type type) {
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
  if (!descend(root, rootType)) return false;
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
      // Taken before the key is read: reading it consumes it.
      const auto raw = reinterpret_cast<const char*>(member.key().raw());
      std::string_view key;
      if (!member.unescaped_key().get(key)) {
        sink.key(key);
      } else {
        scratch.clear();
        if (!appendRewritten(scratch, rawKey(raw)) ||
            !sink.rewrittenKey(scratch)) {
          return false;
        }
      }
      v = member.value();
    } else {
      if ((*f.elements).get(v)) return false;
    }
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      if (!descend(v, type)) return false;
    } else if (!scalar(v, type, sink, scratch)) {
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
  // Strings that need rewriting are rare; the few that do share this.
  std::string scratch;
  od::json_type type;
  if (doc.type().get(type)) return false;
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    if (doc.get_value().get(root)) return false;
    if (!walkContainer(root, type, sink, scratch)) return false;
  } else {
    if (!fragments) return false;
    switch (type) {
      case od::json_type::string: {
        std::string_view raw, s;
        if (doc.raw_json_token().get(raw)) return false;
        if (!doc.get_string().get(s)) {
          sink.string(s);
          break;
        }
        if (!rewrite(raw, scratch) || !sink.rewritten(scratch)) {
          return false;
        }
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

// Parses `input` where it lies, with `kept`'s buffers, and walks it into
// `sink`.
template <class Sink>
bool parse(Parser& kept, const Padded& input, bool fragments, Sink& sink) {
  od::parser own;
  const bool big = input.size() >= kKeepParserBelow;
  od::parser& parser = big ? own : kept.buffers().parser;
  const std::string& bytes = input.bytes();
  const simdjson::padded_string_view view(bytes.data(), bytes.size(),
                                          bytes.capacity());
  od::document doc;
  if (parser.iterate(view).get(doc)) return false;
  return walkDocument(doc, view, fragments, sink);
}

}  // namespace walk
}  // namespace tessaril::json
