// Server-sent events, read as they arrive: the bytes of an event stream go
// in as the connection delivers them, cut anywhere, and each complete event
// with data comes out at once. Follows the event-stream format: a leading
// byte order mark is skipped; lines end with CR LF, LF or CR; "data" lines
// are joined with line feeds; "id" sets the last event id once its event is
// complete (one holding NUL is ignored); comments (":") and other fields
// ("event", "retry") change nothing the bridge uses; an event without data
// (a priming event) is dispatched to nobody. Not thread-safe: one stream,
// one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/padded.h"

namespace tessaril::link {

class EventStream {
 public:
  // `event` gets each event's data, padded for the JSON reader, and must
  // not throw.
  explicit EventStream(std::function<void(json::Padded data)> event)
      : event_(std::move(event)) {}

  // False when an event would pass `limit` bytes: the stream is then no
  // longer read. Its end needs no call: an event still without its blank
  // line then is dropped, as the format says.
  bool feed(std::string_view bytes, std::size_t limit);

  // The id to resume after: that of the last complete event. Nothing when
  // the stream gave none, or when the last one cannot go back to the server
  // in a header line (empty, a control byte, 4 KiB or more): such a stream
  // cannot be resumed.
  const std::optional<std::string>& lastEventID() const { return lastID_; }

  // The stream's announced length (or a bound on it): room made once for
  // the first event's data.
  void expect(std::size_t bytes) { expected_ = bytes; }

 private:
  enum class Field { none, data, id, other };

  bool scan(std::string_view bytes, std::size_t limit);
  void endLine();
  void endID();

  std::function<void(json::Padded)> event_;
  std::string data_;   // this event's data so far
  std::string name_;   // the field name being read
  std::string value_;  // the value of an "id" field being read
  Field field_ = Field::none;
  bool inValue_ = false;      // past the field name's colon
  bool skipSpace_ = false;    // the value's first space is not part of it
  bool afterCR_ = false;      // a CR ended the last line; an LF may follow
  bool lineEmpty_ = true;     // nothing on this line yet
  std::size_t markSeen_ = 0;  // bytes of a leading byte order mark so far
  bool started_ = false;      // past where a byte order mark may be
  bool hasData_ = false;      // a "data" field came in this event
  std::size_t expected_ = 0;  // room to make for the first event
  // The "id" value being read holds NUL, or has grown too long to send.
  bool valueHasNul_ = false;
  bool valueTooLong_ = false;
  // The id the next dispatch makes the last one (nothing: none that can
  // be sent), set by an "id" field since the last dispatch when
  // `idChanged_`.
  std::optional<std::string> nextID_;
  bool idChanged_ = false;
  std::optional<std::string> lastID_;
};

}  // namespace tessaril::link
