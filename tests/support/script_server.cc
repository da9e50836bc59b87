/*
 * Runs scripted HTTP/1.1 servers on a loopback port for tests. An acceptor thread polls the
 * listening socket and a stop pipe, and starts one small-stack pthread per accepted connection;
 * between accept rounds it joins the workers that have finished. Each Connection reads requests
 * framed by Content-Length or chunked encoding, records them under the shared mutex, calls the
 * test's handler, and writes the Answer according to its mode, waking waiters through condition
 * variables. stop() sets the stopping flag, raises the pipe so every poll returns, joins the
 * acceptor, then joins every worker. Listener is a single-thread variant that only accepts
 * connections and collects bytes.
 */
#include "support/script_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "support/fds.h"

namespace tessaril::test {
namespace {

// Thousands of connections each get a thread; the default 8 MiB stacks
// would reserve tens of GiB of address space.
constexpr size_t kWorkerStack = 128 * 1024;
// Size of each recv into the scratch buffer, and the largest plain body sent in the same send as
// its head.
constexpr size_t kReadSize = 256 * 1024;
// Header bytes buffered without finding the blank line before the request is dropped; the same
// bound applies to a chunk-size or trailer line.
constexpr size_t kMaxHead = 1024 * 1024;
// Largest chunk written in chunked mode, and the input offset past which consumed chunk bytes are
// erased.
constexpr size_t kMaxChunk = 1024 * 1024;
// An endless answer ends here all the same, so that no test runs forever.
constexpr size_t kEndlessBytes = size_t{4} << 30;
// Content-Length is trusted this far when making room for a body.
constexpr size_t kMaxReserve = size_t{1} << 30;
// Bytes the client may still send after we close are read and dropped for
// this long, so the kernel doesn't answer them with a reset that could
// destroy the answer before the client reads it.
constexpr std::chrono::milliseconds kLinger{1000};

// The four-iterator std::equal returns false when the lengths differ, so "close" does not match
// "closed".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether a comma-separated header value lists `token`.
bool listsToken(std::string_view list, std::string_view token) {
  // Example: list "keep-alive, Close" and token "close": the first item "keep-alive" fails, the
  // rest " Close" trims to "Close" and matches. An empty item, as in ",,", never matches a
  // non-empty token.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // For an all-blank item find_first_not_of gives npos, which min clamps to the size, leaving it
    // empty; on the next line npos + 1 wraps to 0, so it stays empty.
    item.remove_prefix(std::min(item.find_first_not_of(" \t"), item.size()));
    item = item.substr(0, item.find_last_not_of(" \t") + 1);
    if (equalsIgnoringCase(item, token)) return true;
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return false;
}

// Lets sendAnswer leave out a framing header that the handler already set.
bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
    return equalsIgnoringCase(h.name, name);
  });
}

// Clients ignore the phrase; these only make traces easier to read.
const char* reason(int status) {
  // Any status not listed, such as the 405 sent for a stray GET, gets the phrase "Status".
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},          {201, "Created"},
      {202, "Accepted"},    {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"},
      {404, "Not Found"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? "Status" : it->second;
}

// Runs once per process, though both ScriptServer and Listener call it.
void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // macOS reports no hard limit but refuses a soft one above its own
    // per-process ceiling, so from the hard limit down, the first value
    // accepted is taken.
    for (rlim_t want = limit.rlim_max; want > limit.rlim_cur; want /= 2) {
      rlimit raised = limit;
      raised.rlim_cur = want;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
  });
}

// fd -1 and port 0 mean nothing is listening.
struct Bound {
  int fd = -1;
  int port = 0;
};

// Fails the running test when it can't listen; port() is then 0.
Bound listenOnLoopback() {
  // A non-blocking listener lets the accept loops drain every waiting connection and stop once
  // accept fails.
  int fd = makeSocket(/*nonBlocking=*/true);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 in the address makes the kernel pick a free port, which getsockname then reads back
  // into `address`.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  // The backlog of 4096 holds bursts of connections until the acceptor thread catches up.
  if (fd < 0 || bind(fd, generic, size) != 0 || listen(fd, 4096) != 0 ||
      getsockname(fd, generic, &size) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return {};
  }
  return {fd, ntohs(address.sin_port)};
}

// A pipe that becomes readable, for good, once the server stops; every
// blocking poll includes its read end.
struct StopSignal {
  // fds[0] is the read end that gets polled; fds[1] is the write end.
  int fds[2] = {-1, -1};
  StopSignal() {
    if (!makePipe(fds)) ADD_FAILURE() << "cannot create a pipe";
  }
  ~StopSignal() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void raise() const {
    // The byte is never read, so the read end stays readable for every later poll; EINTR retries
    // the write.
    char byte = 1;
    while (write(fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  int fd() const { return fds[0]; }
};

}  // namespace

// Returns a copy of the first matching value, so it stays valid after the lock that guarded the
// request is gone.
std::optional<std::string> RecordedRequest::header(
    std::string_view name) const {
  for (const Header& h : headers)
    if (equalsIgnoringCase(h.name, name)) return h.value;
  return std::nullopt;
}

// Lets tests see how many times a header was sent.
size_t RecordedRequest::count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const Header& h) {
    return equalsIgnoringCase(h.name, name);
  });
}

Answer json(std::string body, int status) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

Answer events(std::vector<std::string> events,
              std::function<bool(std::size_t)> beforeEvent) {
  Answer answer;
  answer.headers = {{"Content-Type", "text/event-stream"}};
  answer.mode = Answer::Mode::streamed;
  for (std::string& event : events) {
    // Each event becomes one SSE frame and one chunk of its own.
    answer.pieces.push_back("data: " + std::move(event) + "\n\n");
  }
  answer.beforePiece = std::move(beforeEvent);
  return answer;
}

std::string idIn(const RecordedRequest& request) {
  const std::string& body = request.body;
  const auto key = body.find("\"id\":");
  if (key == std::string::npos) return "null";
  // 5 is the length of "id": with its quotes and colon; the match must be that exact text, with no
  // space before the colon.
  const auto from = key + 5;
  // Example: ..."id":"a1",... returns "a1" with its quotes, while ..."id":7,... returns 7, cut at
  // the next comma or brace.
  if (from < body.size() && body[from] == '"') {
    return body.substr(from, body.find('"', from + 1) + 1 - from);
  }
  return body.substr(from, body.find_first_of(",}", from) - from);
}

// The id is spliced in verbatim, so a string id keeps its quotes in the answer.
Answer resultFor(const RecordedRequest& request, std::string_view result) {
  return json(R"({"jsonrpc":"2.0","id":)" + idIn(request) + R"(,"result":)" +
              std::string(result) + "}");
}

namespace detail {

// Shared by the acceptor, every worker and the ScriptServer accessors; the counters, queues and
// maps below are read and written under `mutex`.
struct ServerState {
  using Handler = ScriptServer::Handler;
  Handler handler;
  bool serverStream = false;
  Bound listener;
  StopSignal stopSignal;
  std::thread acceptor;
  std::once_flag stopOnce;

  mutable std::mutex mutex;
  // Notified for every request recorded and every answer sent whole; waitForRequests and
  // waitForAnswers wait on it.
  mutable std::condition_variable recorded;
  // Apart from `recorded`, so thousands of delayed answers don't all wake
  // up for every new request.
  std::condition_variable stopped;
  // Set once by stop(); waitUnlessStopped wakes on it.
  bool stopping = false;
  // A deque, so the reference the handler gets survives later arrivals.
  std::deque<RecordedRequest> requests;
  // Also the source of connection indexes: pre-incremented, so the first connection is 1.
  int connections = 0;
  // Requests recorded whose handling has not yet ended; maxInFlight keeps its peak.
  int inFlight = 0;
  int maxInFlight = 0;
  std::size_t answered = 0;          // Sent whole.
  std::map<int, pthread_t> workers;  // Running, by connection index.
  std::vector<int> finished;         // Returned but not yet joined.

  void acceptLoop();
  void startWorker(int fd);
  void joinFinished();
};

}  // namespace detail

namespace {

// One accepted connection, served on its own thread. Every wait also
// watches the stop signal, so stop() never waits for a peer.
class Connection {
 public:
  Connection(detail::ServerState& server, int fd, int index)
      : server_(server), fd_(fd), index_(index) {}
  void serve();

 private:
  // True only when the socket is ready and the stop pipe is quiet; a timeout, a poll error or a
  // stop gives false.
  bool awaitReady(short events, int timeoutMs = -1);
  bool fill();
  bool sendAll(std::string_view bytes);
  std::optional<RecordedRequest> readRequest();
  std::optional<size_t> readChunked(size_t from, std::string& body);
  bool sendAnswer(const Answer& answer, bool closing);
  bool waitUnlessStopped(std::chrono::milliseconds delay);
  void lingerAndClose();

  detail::ServerState& server_;
  int fd_;
  int index_;
  std::string in_;  // Received, not yet consumed.
  // Allocated on the first fill() call.
  std::unique_ptr<char[]> scratch_;
};

bool Connection::awaitReady(short events, int timeoutMs) {
  pollfd fds[2] = {{fd_, events, 0}, {server_.stopSignal.fd(), POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // Once the stop pipe has any event, the result is false even if the socket is also ready.
    return ready > 0 && fds[1].revents == 0;
  }
}

// Appends whatever arrives next; false once the peer or the server is done.
bool Connection::fill() {
  // Uninitialised, so idle connections cost address space, not memory.
  if (!scratch_) scratch_.reset(new char[kReadSize]);
  while (true) {
    ssize_t n = recv(fd_, scratch_.get(), kReadSize, 0);
    if (n > 0) {
      in_.append(scratch_.get(), n);
      return true;
    }
    if (n == 0) return false;
    // EINTR retries; EAGAIN means nothing is buffered yet, so it waits for readability and tries
    // again. The end of the stream and every other error give false.
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !awaitReady(POLLIN)) return false;
  }
}

bool Connection::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial sends advance the view; EAGAIN waits for the socket to be writable.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), 0);
    if (n > 0) {
      bytes.remove_prefix(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!awaitReady(POLLOUT)) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The request line splits at its first two spaces: "POST /mcp HTTP/1.1" gives "POST", "/mcp" and
// "HTTP/1.1". `head` ends before the blank line, so every later line must contain a colon or the
// request is rejected.
std::optional<RecordedRequest> parseHead(std::string_view head, int index) {
  RecordedRequest request;
  request.connection = index;
  size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos)
    return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  while (end != std::string_view::npos) {
    size_t start = end + 2;
    end = head.find("\r\n", start);
    line =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    request.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(value)});
  }
  return request;
}

// Decodes the chunks starting at `from` into `body`; returns where the
// message ends, or nothing when the connection ends first or is malformed.
// Consumed input may be dropped on the way, head included.
std::optional<size_t> Connection::readChunked(size_t from, std::string& body) {
  // Waits until a CRLF appears at or after `at`; it fails when more than kMaxHead bytes past `at`
  // hold none, or when the input ends.
  auto lineEnd = [&](size_t at) -> std::optional<size_t> {
    size_t end;
    while ((end = in_.find("\r\n", at)) == std::string::npos)
      if (in_.size() - at > kMaxHead || !fill()) return std::nullopt;
    return end;
  };
  while (true) {
    std::optional<size_t> end = lineEnd(from);
    if (!end) return std::nullopt;
    size_t size = 0;
    const char* digits = in_.data() + from;
    // Reads the size as hex and stops at a ';', so chunk extensions are ignored: "1a;x=y" gives
    // 26. A line with no hex digit at all is rejected.
    auto [stop, error] = std::from_chars(digits, in_.data() + *end, size, 16);
    if (error != std::errc() || stop == digits) return std::nullopt;
    from = *end + 2;
    if (size == 0) break;
    // Waits for the data and the two bytes of its closing CRLF.
    while (in_.size() < from + size + 2)
      if (!fill()) return std::nullopt;
    body.append(in_, from, size);
    from += size + 2;
    if (from > kMaxChunk) {  // Keeps a huge body from being held twice.
      // Erasing also drops the head and earlier chunks; `from` is an offset into `in_`, so it
      // restarts at 0.
      in_.erase(0, from);
      from = 0;
    }
  }
  // Skips trailer lines; an empty line ends the message, and the offset just past it is returned.
  while (true) {  // Trailer fields, up to an empty line.
    std::optional<size_t> end = lineEnd(from);
    if (!end) return std::nullopt;
    if (*end == from) return from + 2;
    from = *end + 2;
  }
}

std::optional<RecordedRequest> Connection::readRequest() {
  size_t headEnd, scanned = 0;
  while ((headEnd = in_.find("\r\n\r\n", scanned)) == std::string::npos) {
    if (in_.size() > kMaxHead) return std::nullopt;
    // Rescans the last 3 bytes, so a blank line split across reads is still found: with 100 bytes
    // buffered, the next search starts at 97.
    scanned = in_.size() < 3 ? 0 : in_.size() - 3;
    if (!fill()) return std::nullopt;
  }
  auto request = parseHead(std::string_view(in_).substr(0, headEnd), index_);
  if (!request) return std::nullopt;
  size_t from = headEnd + 4;
  bool chunked =
      listsToken(request->header("Transfer-Encoding").value_or(""), "chunked");
  size_t length = 0;
  // Content-Length is ignored for a chunked body. It must be all digits; text such as "12abc"
  // rejects the request.
  if (auto text = request->header("Content-Length"); text && !chunked) {
    auto [stop, error] =
        std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || stop != text->data() + text->size())
      return std::nullopt;
  }
  // Clients that ask wait for this before sending a large body.
  bool expects = equalsIgnoringCase(request->header("Expect").value_or(""),
                                    "100-continue");
  // Sends 100 Continue only when the body is not buffered yet. max(length, 1) also covers chunked
  // and empty bodies: one byte past the head means the client has already begun sending.
  if (expects && in_.size() < from + std::max<size_t>(length, 1) &&
      !sendAll("HTTP/1.1 100 Continue\r\n\r\n"))
    return std::nullopt;
  size_t end = from + length;
  // Capped at 1 GiB, so a huge declared length cannot reserve more than that up front.
  in_.reserve(std::min(end, kMaxReserve));
  if (chunked) {
    std::optional<size_t> chunkedEnd = readChunked(from, request->body);
    if (!chunkedEnd) return std::nullopt;
    end = *chunkedEnd;
  } else {
    while (in_.size() < end)
      if (!fill()) return std::nullopt;
    if (in_.size() == end) {  // The usual case: no copy of a huge body.
      // Moves the buffer and cuts the head off, rather than copying the body; clear() leaves the
      // moved-from `in_` empty for the next request.
      request->body = std::move(in_);
      request->body.erase(0, from);
      in_.clear();
      return request;
    }
    // Bytes past this request, a pipelined next request, stay in `in_` for the next read.
    request->body = in_.substr(from, length);
  }
  in_.erase(0, end);
  return request;
}

bool Connection::sendAnswer(const Answer& answer, bool closing) {
  const bool endless = answer.mode == Answer::Mode::endless;
  const bool streamed = answer.mode == Answer::Mode::streamed;
  bool chunked = answer.mode == Answer::Mode::chunked || endless || streamed;
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     reason(answer.status) + "\r\n";
  for (const Header& h : answer.headers)
    head += h.name + ": " + h.value + "\r\n";
  // Framing headers are added only where the handler set none, so a test can send deliberately
  // wrong ones.
  if (chunked && !hasHeader(answer.headers, "Transfer-Encoding"))
    head += "Transfer-Encoding: chunked\r\n";
  if (!chunked && !hasHeader(answer.headers, "Content-Length"))
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (closing && !hasHeader(answer.headers, "Connection"))
    head += "Connection: close\r\n";
  head += "\r\n";
  if (!chunked) {
    // A small body goes out in the same send as its head.
    if (answer.body.size() <= kReadSize) return sendAll(head + answer.body);
    return sendAll(head) && sendAll(answer.body);
  }
  if (!sendAll(head)) return false;
  if (streamed) {
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
      if (answer.beforePiece && !answer.beforePiece(i)) return false;
      const std::string& data = answer.pieces[i];
      char line[20];
      // A size_t has at most 16 hex digits, so the size line and its CRLF fit in 20 bytes.
      char* end = std::to_chars(line, line + 16, data.size(), 16).ptr;
      std::memcpy(end, "\r\n", 2);
      if (!sendAll(std::string_view(line, end + 2 - line)) || !sendAll(data) ||
          !sendAll("\r\n")) {
        return false;
      }
    }
    return sendAll("0\r\n\r\n");
  }
  if (endless) {
    char line[20];
    char* end = std::to_chars(line, line + 16, answer.body.size(), 16).ptr;
    std::memcpy(end, "\r\n", 2);
    const std::string_view size(line, end + 2 - line);
    // `sent` counts body bytes. The loop ends at 4 GiB, when beforePiece returns false, or when a
    // send fails because the peer has gone; a 1 MiB body repeats 4096 times. An empty body sends
    // only the terminator.
    for (std::size_t sent = 0, i = 0;
         sent < kEndlessBytes && !answer.body.empty();
         sent += answer.body.size(), ++i) {
      if (answer.beforePiece && !answer.beforePiece(i)) return false;
      if (!sendAll(size) || !sendAll(answer.body) || !sendAll("\r\n")) {
        return false;
      }
    }
    return sendAll("0\r\n\r\n");
  }
  std::string_view rest = answer.body;
  // Splits the body into about three chunks, rounded up: 10 bytes gives pieces of 4, 4 and 2. The
  // size is capped at 1 MiB, and an empty body sends only the last chunk.
  size_t piece = std::clamp<size_t>((rest.size() + 2) / 3, 1, kMaxChunk);
  while (!rest.empty()) {
    std::string_view data = rest.substr(0, piece);
    rest.remove_prefix(data.size());
    char line[20];
    char* end = std::to_chars(line, line + 16, data.size(), 16).ptr;
    std::memcpy(end, "\r\n", 2);
    std::string_view size(line, end + 2 - line);
    if (!sendAll(size) || !sendAll(data) || !sendAll("\r\n")) return false;
  }
  return sendAll("0\r\n\r\n");
}

// False when the server stopped first.
bool Connection::waitUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(server_.mutex);
  // wait_for with a predicate returns the predicate, true once stopping, so negating it yields
  // true when the full delay passed. A zero delay returns at once.
  return !server_.stopped.wait_for(lock, delay,
                                   [&] { return server_.stopping; });
}

void Connection::lingerAndClose() {
  // Sends FIN, then drains what the peer still sends until it closes, the deadline passes or the
  // server stops. serveConnection closes the descriptor after serve() returns.
  shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLinger;
  char scratch[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !awaitReady(POLLIN, left.count())) return;
    ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// Handles requests one after another on the same connection until a read fails or either side
// closes it.
void Connection::serve() {
  while (true) {
    std::optional<RecordedRequest> received = readRequest();
    if (!received) return;
    const std::string connection = received->header("Connection").value_or("");
    // HTTP/1.0 closes unless it asks for keep-alive; HTTP/1.1 stays open unless it asks to close.
    bool clientCloses = received->version == "HTTP/1.0"
                            ? !listsToken(connection, "keep-alive")
                            : listsToken(connection, "close");
    if (!server_.serverStream && received->method == "GET" &&
        !received->header("Last-Event-ID")) {
      // A 405 with an empty body and Content-Length 0; it is neither recorded nor handed to the
      // handler.
      if (!sendAnswer(Answer{.status = 405}, clientCloses)) return;
      if (clientCloses) return;
      continue;
    }
    const RecordedRequest* request;
    {
      std::lock_guard lock(server_.mutex);
      server_.requests.push_back(std::move(*received));
      // push_back on a deque keeps references to existing elements valid, so the handler can use
      // this pointer without the lock.
      request = &server_.requests.back();
      server_.maxInFlight = std::max(server_.maxInFlight, ++server_.inFlight);
    }
    server_.recorded.notify_all();
    // Decrements inFlight on every way out of this iteration, including returns, since it is
    // scoped to the loop body.
    struct Answered {
      detail::ServerState& server;
      ~Answered() {
        std::lock_guard lock(server.mutex);
        --server.inFlight;
      }
    } answered{server_};

    Answer answer;
    try {
      answer = server_.handler(*request);
    } catch (const std::exception& e) {
      // Aggregate order: status, headers, body.
      answer = {500, {}, std::string("handler threw: ") + e.what()};
    } catch (...) {
      answer = {500, {}, "handler threw"};
    }
    if (answer.mode == Answer::Mode::never) {
      // Holds the connection open without answering until stop(); returning then lets
      // serveConnection close it.
      waitUnlessStopped(std::chrono::hours(24));
      return;
    }
    // When stop() comes during the delay, the connection closes without an answer.
    if (!waitUnlessStopped(answer.delay)) return;
    switch (answer.mode) {
      case Answer::Mode::close:
        return;
      case Answer::Mode::raw:
        // Lingers after the raw bytes so the peer can read them before the close.
        if (sendAll(answer.raw)) lingerAndClose();
        return;
      default: {
        bool closing = clientCloses || answer.closeAfter;
        if (!sendAnswer(answer, closing)) return;
        {
          std::lock_guard lock(server_.mutex);
          // Counts only answers sent whole; a failed sendAnswer returns above without counting.
          ++server_.answered;
        }
        server_.recorded.notify_all();
        if (closing) {
          lingerAndClose();
          return;
        }
      }
    }
  }
}

// Heap-allocated in startWorker and passed through pthread's void*. The new thread copies and
// deletes it; if the thread cannot be created, startWorker deletes it.
struct WorkerStart {
  detail::ServerState* server;
  int fd;
  int index;
};

void* serveConnection(void* argument) {
  WorkerStart start = *static_cast<WorkerStart*>(argument);
  delete static_cast<WorkerStart*>(argument);
  Connection(*start.server, start.fd, start.index).serve();
  close(start.fd);
  std::lock_guard lock(start.server->mutex);
  // Marks the thread as ready for joining by the acceptor's joinFinished or by stop().
  start.server->finished.push_back(start.index);
  return nullptr;
}

}  // namespace

void detail::ServerState::startWorker(int fd) {
  int on = 1;
  // Disables Nagle's algorithm so small streamed chunks leave at once instead of waiting to be
  // coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The lock is held until emplace, so a thread that ends at once cannot list its index in
  // `finished` before `workers` holds it, which workers.at in joinFinished relies on.
  std::lock_guard lock(mutex);
  int index = ++connections;
  auto* start = new WorkerStart{this, fd, index};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, serveConnection, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    ADD_FAILURE() << "cannot start a connection thread: "
                  << std::strerror(error);
    delete start;
    close(fd);
    return;
  }
  workers.emplace(index, thread);
}

void detail::ServerState::joinFinished() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lock(mutex);
    for (int index : finished) {
      done.push_back(workers.at(index));
      workers.erase(index);
    }
    finished.clear();
  }
  // Joins outside the lock, so running workers are never blocked on the mutex while a join waits.
  for (pthread_t thread : done) pthread_join(thread, nullptr);
}

void detail::ServerState::acceptLoop() {
  pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stopSignal.fd(), POLLIN, 0}};
  while (true) {
    // A poll error other than EINTR ends the loop.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    while (true) {
      int fd = acceptConnection(listener.fd);
      if (fd >= 0) {
        startWorker(fd);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        // Out of descriptors: waits 10 ms on the stop pipe before polling again, so a stop still
        // ends the wait.
        poll(&fds[1], 1, 10);  // Don't spin while out of descriptors.
        break;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        break;
      }
    }
    joinFinished();
  }
}

ScriptServer::ScriptServer(Handler handler, bool serverStream)
    : state_(std::make_unique<detail::ServerState>()) {
  raiseOpenFileLimit();
  state_->handler = std::move(handler);
  state_->serverStream = serverStream;
  state_->listener = listenOnLoopback();
  // Without a listener no acceptor runs, and port() is 0.
  if (state_->listener.fd >= 0)
    state_->acceptor = std::thread([s = state_.get()] { s->acceptLoop(); });
}

ScriptServer::~ScriptServer() { stop(); }

void ScriptServer::stop() {
  detail::ServerState& s = *state_;
  // call_once makes the destructor a no-op after an explicit stop().
  std::call_once(s.stopOnce, [&] {
    {
      std::lock_guard lock(s.mutex);
      s.stopping = true;
    }
    s.stopped.notify_all();
    // The flag and notify wake delayed and `never` answers; the pipe wakes every poll.
    s.stopSignal.raise();
    // The acceptor is joined before the listener closes and workers are collected, so no new
    // worker can appear afterwards.
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.listener.fd >= 0) close(s.listener.fd);
    std::map<int, pthread_t> workers;
    {
      std::lock_guard lock(s.mutex);
      workers.swap(s.workers);
      // Every worker is joined below, so the pending `finished` list no longer matters.
      s.finished.clear();
    }
    for (auto& [index, thread] : workers) pthread_join(thread, nullptr);
  });
}

int ScriptServer::port() const { return state_->listener.port; }

std::string ScriptServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> ScriptServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Copies under the lock, since workers keep appending.
  return {state_->requests.begin(), state_->requests.end()};
}

int ScriptServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int ScriptServer::maxInFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxInFlight;
}

bool ScriptServer::waitForRequests(size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false if fewer than n requests arrived before the timeout.
  return state_->recorded.wait_for(
      lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool ScriptServer::waitForAnswers(size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->recorded.wait_for(lock, timeout,
                                   [&] { return state_->answered >= n; });
}

namespace detail {

struct ListenerState {
  Bound listener;
  StopSignal stopSignal;
  std::thread thread;
  mutable std::mutex mutex;
  int accepted = 0;
  std::string received;

  // One thread polls every connection; nothing here needs to be fast.
  void run() {
    // fds[0] is the stop pipe, fds[1] the listener, and every later entry an accepted connection.
    std::vector<pollfd> fds = {{stopSignal.fd(), POLLIN, 0},
                               {listener.fd, POLLIN, 0}};
    char buffer[4096];
    while (poll(fds.data(), fds.size(), -1) >= 0 || errno == EINTR) {
      if (fds[0].revents != 0) break;
      // Walks backwards over the connections only, so erasing one does not shift entries not yet
      // visited.
      for (size_t i = fds.size(); i-- > 2;) {
        if (fds[i].revents == 0) continue;
        ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          std::lock_guard lock(mutex);
          received.append(buffer, n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(fds[i].fd);
          fds.erase(fds.begin() + i);
        }
      }
      int fd;
      while ((fd = acceptConnection(listener.fd)) >= 0) {
        // New entries start with revents 0 and are first read after the next poll.
        fds.push_back({fd, POLLIN, 0});
        std::lock_guard lock(mutex);
        ++accepted;
      }
    }
    // Closes the listener and every connection; the StopSignal destructor closes the pipe.
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
};

}  // namespace detail

Listener::Listener() : state_(std::make_unique<detail::ListenerState>()) {
  raiseOpenFileLimit();
  state_->listener = listenOnLoopback();
  if (state_->listener.fd >= 0)
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Listener::~Listener() {
  state_->stopSignal.raise();
  // run() closes the listener itself when it ends; without a thread the listener is closed here.
  if (state_->thread.joinable())
    state_->thread.join();
  else if (state_->listener.fd >= 0)
    close(state_->listener.fd);
}

int Listener::port() const { return state_->listener.port; }

int Listener::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::string Listener::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace tessaril::test
