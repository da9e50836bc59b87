// Scripted HTTP/1.1 servers on 127.0.0.1 for end-to-end tests. ScriptServer
// records every request and answers it with whatever the test's handler
// returns, misbehaviour included (delays, chunked bodies, no answer, dropped
// connections, raw bytes). Listener only counts what reaches it, to prove
// that nothing was sent somewhere. Thread-safe: the accessors may be called
// from any thread while connections are served; the handler runs on the
// connection's own thread, for several connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::test {

namespace detail {
struct ServerState;
struct ListenerState;
}  // namespace detail

struct Header {
  std::string name{}, value{};
};

struct RecordedRequest {
  std::string method{}, target{}, version{};  // "POST", "/mcp", "HTTP/1.1"
  std::vector<Header> headers{};  // In received order, names as sent.
  std::string body{};             // Decoded, whatever the framing.
  int connection = 0;  // 1-based index of the TCP connection it came on.

  // Names compare without regard to case; the first match wins.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct Answer {
  enum class Mode {
    normal,
    chunked,   // Chunked transfer encoding, the body split in several chunks.
    never,     // Never answers; the socket stays open until the server stops.
    close,     // Closes the connection without any answer.
    raw,       // Writes `raw` verbatim, then closes.
    endless,   // Chunked, `body` over and over until the peer goes (or 4 GiB).
    streamed,  // Chunked, each of `pieces` as a chunk of its own, as it comes.
  };
  int status = 200;
  // Sent as given. Content-Length (Transfer-Encoding when chunked) and
  // "Connection: close" when the connection will close are added unless
  // the handler set them, so a test can also send wrong ones.
  std::vector<Header> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // stop() cuts it short.
  Mode mode = Mode::normal;
  std::string raw{};
  bool closeAfter = false;
  std::vector<std::string> pieces{};
  // Streamed: runs before piece i is written, and may wait (for the test
  // to have read what came before); endless: before the body's i-th
  // repetition. Returning false ends the answer there, the connection
  // closed without the last chunk.
  std::function<bool(std::size_t)> beforePiece{};
};

// An event stream (Content-Type: text/event-stream) of `events`, each
// written as it comes: "data: <event>" and a blank line.
Answer events(std::vector<std::string> events,
              std::function<bool(std::size_t)> beforeEvent = {});

// An answer with Content-Type: application/json.
Answer json(std::string body, int status = 200);

// The text of the "id" member of a request's body, as the agent wrote it
// (a number or a plain string); "null" when there is none.
std::string idIn(const RecordedRequest& request);

// The JSON-RPC answer to `request` that a server gives: its own id, and
// `result` as the result.
Answer resultFor(const RecordedRequest& request,
                 std::string_view result = "{}");

class ScriptServer {
 public:
  // Called once per complete request, after it was recorded. Exceptions it
  // throws become a 500 answer.
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // Listens on a free port and serves until stopped. Raises the soft limit
  // on open files to the hard one, for tests with thousands of connections.
  // Without `serverStream`, a GET for the server's own stream (one without
  // Last-Event-ID) is answered 405, as by a server that has none, and is
  // neither handed to `handler` nor recorded: the bridge asks for it once
  // a session opens, beside whatever a test is about.
  explicit ScriptServer(Handler handler, bool serverStream = false);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const;
  std::string url(std::string_view path = "/mcp") const;
  std::vector<RecordedRequest> requests() const;  // In arrival order.
  int connections() const;                        // Accepted so far.
  int maxInFlight() const;  // Peak of requests received but not answered.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Until `n` answers have been sent whole (handed to the kernel).
  bool waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, cutting delays and `never`
  // answers short, and returns once all threads are done (a handler that is
  // still running is waited for). Later connection attempts are refused.
  // Must not be called from the handler.
  void stop();

 private:
  std::unique_ptr<detail::ServerState> state_;
};

// Accepts connections on a free port and reads whatever arrives, never
// answering.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const;
  int accepted() const;
  std::string received() const;  // All bytes, from every connection.

 private:
  std::unique_ptr<detail::ListenerState> state_;
};

}  // namespace tessaril::test
