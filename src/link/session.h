// The HTTP client: the project's only door to libcurl. One Session serves
// the whole process: it keeps connections alive and reuses them, carries any
// number of exchanges at once on a few event threads of its own (and on a
// thread that lends itself with `lend`), never uses a proxy, never follows
// a redirect, never sends a request twice, and keeps nothing on disk. It
// holds no more connections than the descriptor limit leaves room for;
// exchanges beyond that wait for a free one.
// Thread-safe: any thread may start exchanges at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/padded.h"
#include "json/parser.h"
#include "link/timeouts.h"
#include "link/url.h"

namespace tessaril::link {

// The largest answer body taken: far above any screenshot, and a bound on
// what a server that never stops sending can cost.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// Header fields as the server sent them, in order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void clear() { fields_.clear(); }
  // The value of the first field called `name`, whatever the case of
  // either; nothing when there is none.
  std::optional<std::string> find(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The outcome of one exchange.
struct Reply {
  long status = 0;    // 0 when no HTTP answer arrived
  json::Padded body;  // as received
  Headers headers;
  std::optional<std::string> problem;  // why the exchange failed, if it did
  bool oversized = false;  // the body passed kMaxAnswerBytes and was dropped
  // The request went out, and no answer came within its time-out: the
  // server may still be acting on it.
  bool timedOut = false;
  // The answer was an event stream, handed to the request's onEvent (a
  // 2xx one even when it ended before a byte of it came); the id to resume
  // it after, if it gave one that can be sent back (see EventStream).
  bool eventStream = false;
  std::optional<std::string> lastEventID;
  bool stopped = false;  // ended through Request::stop
};

// Header lines of a request, "Name: value" each. Made once and shared by
// every exchange that sends the same lines; immutable.
class HeaderLines {
 public:
  explicit HeaderLines(std::vector<std::string> lines);
  ~HeaderLines();
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;

  struct Built;  // the HTTP client's own form of them
  const Built& built() const { return *built_; }

 private:
  std::unique_ptr<Built> built_;
};

// Gets each event of an answer that is an event stream, as soon as it is
// complete, with the answer's header fields; runs on the session's thread,
// with that thread's parser to read it, and must not throw. Such an
// answer's Reply then has no body.
using EventHandler =
    std::function<void(json::Padded data, const Headers&, json::Parser&)>;

// Gets the outcome of an exchange once it has ended, on the session's
// thread that carried it, with that thread's parser to read the body.
using Done = std::function<void(Reply&&, json::Parser&)>;

struct Request {
  std::string method;  // "POST", "GET", "DELETE"
  // None: the request has no body. Shared, so that it can be sent again
  // without a copy.
  std::shared_ptr<const std::string> body;
  Url url;
  std::shared_ptr<const HeaderLines> headers;
  // Seconds without progress, connecting included.
  double timeout = kDefaultTimeout;
  EventHandler onEvent;  // none: an event stream is a body like any other
  // Set to true, from any thread, ends the exchange within a second (an
  // event stream: as soon as more of it comes, or once it has been silent
  // for a moment, so that one that ends by itself keeps its connection).
  std::shared_ptr<const std::atomic<bool>> stop;
  // Set to true, from any thread, ends the exchange once its answer turns
  // out to be an event stream and no event has come for a moment; until
  // then (the request still to be sent, an answer of another kind, events
  // coming) it changes nothing.
  std::shared_ptr<const std::atomic<bool>> endStream;
  // Seconds the whole exchange may last, however steadily its answer
  // comes; 0: as long as any exchange may (900 s).
  double within = 0;
};

class Loop;
struct McpState;

// The header lines of the last exchange started, for the next: they change
// only when the token or the MCP session does. Thread-safe.
class HeaderCache {
 public:
  // Nothing when the last lines were made for another token or session.
  std::shared_ptr<const HeaderLines> find(
      std::string_view token, const std::shared_ptr<const McpState>& mcp);
  void keep(std::string_view token, std::shared_ptr<const McpState> mcp,
            std::shared_ptr<const HeaderLines> lines);

 private:
  std::mutex mutex_;  // guards the three below
  std::string token_;
  std::shared_ptr<const McpState> mcp_;
  std::shared_ptr<const HeaderLines> lines_;
};

class Session {
 public:
  struct Options {
    // Connections open at once, at most; 0: as many as the descriptor limit
    // in force at the first exchange leaves room for.
    std::size_t maxConnections = 0;
    // Back-pressure: while this is true, answers that are event streams are
    // not read on (their bytes wait in the socket, and the server waits
    // for room in it); `releaseHeld` says when to look at it again. None:
    // streams are read as fast as they come. Must outlive the session.
    const std::atomic<bool>* holdEvents = nullptr;
  };

  Session();
  explicit Session(Options options);
  ~Session();  // ends exchanges still running; each reports a problem
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts one exchange and returns at once. `done` runs exactly once, on
  // the session's thread, when the exchange has ended; it must not block.
  void start(Request request, Done done);

  // Blocks the caller until the exchange has ended. Must not be called from
  // a `done` handler.
  Reply exchange(Request request);

  // The calling thread, lent to the session while this lives: between
  // its own work it takes turns of an event loop, so that an exchange it
  // starts is sent, answered and handed to its `done` on this thread,
  // without a hand-over in between. One thread at a time.
  class Lent {
   public:
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    // Carries exchanges until `fd` (none when negative) can be read once
    // without blocking, an exchange has ended, or `wake` was called; true
    // in the first case. A thread that has just been woken, or whose
    // exchange has ended, should look at its own work before the next turn.
    bool turn(int fd);

   private:
    friend class Session;
    explicit Lent(Session& session);
    Session& session_;
    bool own_;  // runs the home loop; else exchanges go to the others
  };
  Lent lend();

  // Any thread: ends the lent thread's current turn soon.
  void wake();

  HeaderCache& headerCache() { return headers_; }

  // Any thread: the event streams held back are looked at again soon, and
  // go on unless `holdEvents` still says otherwise. Never waits.
  void releaseHeld();

 private:
  // `here`: the exchange may run on the serving thread, if this is it.
  void dispatch(Request request, Done done, bool here);
  bool onServingThread() const {
    return serving_.load(std::memory_order_relaxed) ==
           std::this_thread::get_id();
  }
  void shareConnections();

  Options options_;
  std::once_flag shared_;
  std::unique_ptr<Loop> home_;  // run by the serving thread
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t sharing_ = 0;  // loops besides home_ that take exchanges
  std::atomic<std::size_t> next_{0};
  // The thread lent to the session, which runs home_; none when no thread
  // is lent.
  std::atomic<std::thread::id> serving_{};
  HeaderCache headers_;
};

}  // namespace tessaril::link
