// The HTTP client: the project's only door to libcurl. One Session serves
// the whole process: it keeps connections alive and reuses them, carries any
// number of exchanges at once on a few event threads of its own (and on a
// thread that lends itself with `serve`), never uses a proxy, never follows
// a redirect, and keeps nothing on disk.
// Thread-safe: any thread may start exchanges at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaril::link {

// A URL parsed once. The parse that was vetted is the one the exchange
// connects to, so no second parser can read a different host into it.
// Immutable; copies share the parse.
class Url {
 public:
  // Nothing when the text is not a URL.
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const;  // exactly as given
  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;

 private:
  friend class Session;
  struct Parsed;
  explicit Url(std::shared_ptr<const Parsed> parsed);
  std::shared_ptr<const Parsed> parsed_;
};

// Header fields as the server sent them, in order; compare names without
// regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The outcome of one exchange.
struct Reply {
  long status = 0;   // 0 when no HTTP answer arrived
  std::string body;  // as received; padded so that it parses in place
  Headers headers;
  std::optional<std::string> problem;  // why the exchange failed, if it did
};

// Header lines of a request, "Name: value" each. Made once and shared by
// every exchange that sends the same lines; immutable.
class HeaderLines {
 public:
  explicit HeaderLines(std::vector<std::string> lines);
  ~HeaderLines();
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;

 private:
  friend class Session;
  struct Built;
  std::unique_ptr<Built> built_;  // the HTTP client's own form of them
};

struct Request {
  std::string method;               // "POST", "DELETE"
  std::optional<std::string> body;  // none: the request has no body
  Url url;
  std::shared_ptr<const HeaderLines> headers;
  double timeout = 60;  // seconds without progress, connecting included
};

// What a serving thread reads between exchanges, typically standard input.
// Its calls come on the serving thread alone.
class Input {
 public:
  enum class Next {
    read,  // wants `fd` read
    wait,  // waits for something else, announced with Session::wake
    stop,  // has nothing left to do
  };
  virtual ~Input() = default;
  virtual int fd() const = 0;
  // Does what can be done now, then says what comes next. Called before
  // every wait.
  virtual Next advance() = 0;
  // `fd` can be read once without blocking (or cannot be watched at all).
  virtual void readable() = 0;
};

class Session {
 public:
  Session();
  ~Session();  // ends exchanges still running; each reports a problem
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts one exchange and returns at once. `done` runs exactly once, on
  // the session's thread, when the exchange has ended; it must not block.
  void start(Request request, std::function<void(Reply&&)> done);

  // Blocks the caller until the exchange has ended. Must not be called from
  // a `done` handler.
  Reply exchange(Request request);

  // Lends the calling thread to the session until `input` says stop: it
  // reads the input and carries exchanges in one event loop, so that an
  // exchange started here is sent, answered and handed to its `done` on
  // this thread, without a hand-over in between. One thread at a time.
  void serve(Input& input);

  // Any thread: makes the serving thread ask its input again soon.
  void wake();

  // Whether the calling thread is serving this session now.
  bool servingHere() const;

 private:
  struct Loop;
  // `here`: the exchange may run on the serving thread, if this is it.
  void dispatch(Request request, std::function<void(Reply&&)> done, bool here);
  std::unique_ptr<Loop> home_;  // run by the serving thread
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tessaril::link
