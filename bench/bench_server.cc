#include "bench_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fds.h"
#include "payloads.h"

namespace tessaril::bench {
namespace {

using Clock = std::chrono::steady_clock;

// An answer as it goes out. `bulk` is image data of the server's, sent from
// where it lies: copying megabytes into every answer would make the server
// a large part of what is measured.
struct Reply {
  std::string head;  // status line, header fields and the body's start
  std::string_view bulk;
  std::string tail;
  std::size_t size() const { return head.size() + bulk.size() + tail.size(); }
};

struct Connection {
  int fd = -1;
  std::size_t slot = 0;  // its entry in the serving thread's poll set
  std::string in;
  std::size_t parsed = 0;  // bytes of `in` already handled
  std::deque<Reply> out;
  std::size_t sent = 0;  // bytes of `out.front()` already written
  bool busy = false;     // a delayed answer is pending; later requests wait
  bool writing = false;  // POLLOUT is asked for
  bool closed = false;
};

struct Delayed {
  Clock::time_point due;
  Connection* connection;
  Reply answer;
  bool operator>(const Delayed& other) const { return due > other.due; }
};

// A request as far as the server cares.
struct Request {
  std::string_view method, body;
  std::size_t contentLength = 0;
  bool authorized = false;
};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the request line and headers of `head` (without the blank line).
Request readHead(std::string_view head) {
  Request r;
  r.method = head.substr(0, head.find(' '));
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (sameIgnoringCase(name, "content-length")) {
      std::from_chars(value.data(), value.data() + value.size(),
                      r.contentLength);
    } else if (sameIgnoringCase(name, "authorization")) {
      r.authorized = value == std::string("Bearer ") + kBenchToken;
    }
  }
  return r;
}

// The text after `"name":` in a message the benchmark wrote itself, so a
// search is as good as a parse.
std::string_view member(std::string_view body, std::string_view name) {
  std::string key = "\"";
  key.append(name).append("\":");
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = body.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    return rest.substr(0, close == std::string_view::npos ? 0 : close + 1);
  }
  return rest.substr(0, rest.find_first_of(",}]"));
}

std::size_t number(std::string_view text) {
  std::size_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

Reply http(std::string_view status, std::string_view headers, std::string body,
           std::string_view bulk = {}, std::string tail = {}) {
  Reply r;
  const std::size_t length = body.size() + bulk.size() + tail.size();
  r.head.reserve(body.size() + headers.size() + 96);
  r.head.append("HTTP/1.1 ").append(status).append("\r\n");
  if (length > 0) r.head.append("Content-Type: application/json\r\n");
  r.head.append("Content-Length: ").append(std::to_string(length));
  r.head.append("\r\n").append(headers).append("\r\n").append(body);
  r.bulk = bulk;
  r.tail = std::move(tail);
  return r;
}

}  // namespace

struct BenchServer::State {
  int listenFd = -1, port = 0;
  int stop[2] = {-1, -1};  // readable for good once the server stops
  int wake[2] = {-1, -1};  // tells the serving thread of new connections
  std::string problem;
  std::atomic<int> accepted{0}, peak{0};
  int inFlight = 0;  // serving thread only

  // Guards `connections`, which the accepting thread grows, and `arrived`,
  // the connections it has handed over that are not yet watched.
  std::mutex lock;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<Connection*> arrived;

  // Serving thread only. `watched` holds the stop and wake pipes, then an
  // entry for each open connection, which `owners` names; it changes by an
  // entry at a time, never rebuilt for thousands of connections.
  std::vector<pollfd> watched;
  std::vector<Connection*> owners;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed;
  std::unordered_map<std::size_t, std::string> images;
  bool eventStream = false;

  std::thread acceptor, server;

  void acceptLoop();
  void serveLoop();
  void adopt();
  void receive(Connection& c);
  void handle(Connection& c);
  Reply answer(const Request& r, Clock::duration& delay);
  void finish(Connection& c, Reply answer);
  void flush(Connection& c);
  void close(Connection& c);
};

BenchServer::BenchServer(bool eventStream)
    : state_(std::make_unique<State>()) {
  state_->eventStream = eventStream;
  State& s = *state_;
  s.listenFd = makeSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s.listenFd < 0 ||
      ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s.listenFd, SOMAXCONN) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    s.problem = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  if (!makePipe(s.stop) || !makePipe(s.wake)) {
    s.problem = std::string("cannot make a pipe: ") + std::strerror(errno);
    return;
  }
  s.port = ntohs(address.sin_port);
  // The serving thread takes every wake-up before it waits in poll again,
  // and the acceptor never waits on a full pipe.
  for (int fd : s.wake) setNonBlocking(fd);
  s.server = std::thread([&s] { s.serveLoop(); });
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

BenchServer::~BenchServer() {
  State& s = *state_;
  if (s.stop[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(s.stop[1], &byte, 1);
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.server.joinable()) s.server.join();
  for (auto& c : s.connections) {
    if (!c->closed) ::close(c->fd);
  }
  for (int fd : {s.listenFd, s.stop[0], s.stop[1], s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

int BenchServer::port() const { return state_->port; }
const std::string& BenchServer::problem() const { return state_->problem; }
int BenchServer::accepted() const { return state_->accepted; }
int BenchServer::peakInFlight() const { return state_->peak; }

void BenchServer::State::acceptLoop() {
  pollfd waits[2] = {{listenFd, POLLIN, 0}, {stop[0], POLLIN, 0}};
  std::vector<std::unique_ptr<Connection>> batch;
  for (;;) {
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    for (;;) {
      const int fd = acceptConnection(listenFd);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        batch.push_back(std::make_unique<Connection>());
        batch.back()->fd = fd;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the connection waits in the backlog until one
      // is free, as it would with a real server.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      break;  // none waits now
    }
    if (batch.empty()) continue;
    accepted += static_cast<int>(batch.size());
    bool idle;
    {
      std::lock_guard<std::mutex> hold(lock);
      idle = arrived.empty();
      for (auto& owned : batch) {
        arrived.push_back(owned.get());
        connections.push_back(std::move(owned));
      }
    }
    batch.clear();
    // One byte per hand-over the serving thread has not yet seen is enough.
    if (idle) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
    }
  }
}

// Starts watching the connections the acceptor has handed over.
void BenchServer::State::adopt() {
  char drained[64];
  while (::read(wake[0], drained, sizeof drained) > 0) {
  }
  std::vector<Connection*> taken;
  {
    std::lock_guard<std::mutex> hold(lock);
    taken.swap(arrived);
  }
  for (Connection* c : taken) {
    c->slot = watched.size();
    watched.push_back(pollfd{c->fd, POLLIN, 0});
    owners.push_back(c);
  }
}

void BenchServer::State::serveLoop() {
  watched = {{stop[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
  owners = {nullptr, nullptr};
  for (;;) {
    int timeout = -1;
    if (!delayed.empty()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          delayed.top().due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, wait.count()));
    }
    int ready =
        ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeout);
    if (ready < 0) {
      if (errno != EINTR) return;
      continue;
    }
    if (watched[0].revents != 0) return;
    const bool woken = watched[1].revents != 0;
    ready -= woken;
    // From the last entry down: closing a connection moves the last entry
    // into its place, and that one has been seen by then.
    for (std::size_t i = watched.size(); ready > 0 && i-- > 2;) {
      const short events = watched[i].revents;
      if (events == 0) continue;
      --ready;
      Connection& c = *owners[i];
      if (events & POLLOUT) flush(c);
      if (!c.closed && (events & ~POLLOUT)) receive(c);
    }
    if (woken) adopt();
    const auto now = Clock::now();
    while (!delayed.empty() && delayed.top().due <= now) {
      Delayed next = delayed.top();
      delayed.pop();
      --inFlight;
      Connection& c = *next.connection;
      c.busy = false;
      if (c.closed) continue;
      finish(c, std::move(next.answer));
      handle(c);
    }
  }
}

void BenchServer::State::receive(Connection& c) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
    if (got > 0) {
      c.in.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close(c);
    return;
  }
  handle(c);
}

// Answers the complete requests in `c.in`, one at a time, so that answers
// leave in request order even when one is delayed.
void BenchServer::State::handle(Connection& c) {
  while (!c.busy && !c.closed) {
    const std::string_view in = std::string_view(c.in).substr(c.parsed);
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    Request r = readHead(in.substr(0, headEnd));
    if (in.size() - headEnd - 4 < r.contentLength) break;
    r.body = in.substr(headEnd + 4, r.contentLength);
    if (++inFlight > peak) peak = inFlight;
    Clock::duration delay{};
    Reply reply = answer(r, delay);
    c.parsed += headEnd + 4 + r.contentLength;
    if (delay > Clock::duration::zero()) {
      c.busy = true;
      delayed.push(Delayed{Clock::now() + delay, &c, std::move(reply)});
    } else {
      --inFlight;
      finish(c, std::move(reply));
    }
  }
  if (c.parsed == c.in.size()) {
    c.in.clear();
    c.parsed = 0;
  }
}

Reply BenchServer::State::answer(const Request& r, Clock::duration& delay) {
  if (!r.authorized) return http("401 Unauthorized", "", "");
  if (r.method == "DELETE") return http("200 OK", "", "");
  if (r.method != "POST") return http("405 Method Not Allowed", "", "");
  const std::string_view id = member(r.body, "id");
  if (id.empty()) return http("202 Accepted", "", "");
  const std::string_view method = member(r.body, "method");
  if (method == "\"initialize\"") {
    const std::string body =
        std::string(R"({"jsonrpc":"2.0","id":)").append(id) +
        R"(,"result":{"protocolVersion":")" + kBenchProtocol +
        R"(","capabilities":{"tools":{}},"serverInfo":{"name":"bench",)"
        R"("version":"1"}}})";
    return http("200 OK",
                std::string("Mcp-Session-Id: ") + kBenchSession + "\r\n", body);
  }
  delay = std::chrono::milliseconds(number(member(r.body, "delayMs")));
  const std::size_t bytes = number(member(r.body, "bytes"));
  // The same answer, as one event of a stream.
  const std::string_view before = eventStream ? "event: message\ndata: " : "";
  const std::string_view after = eventStream ? "\n\n" : "";
  Reply reply;
  if (bytes == 0) {
    reply = http("200 OK", "",
                 std::string(before) + textAnswer(id) + std::string(after));
  } else {
    auto image = images.find(bytes);
    if (image == images.end()) {
      image = images.emplace(bytes, escapedBase64(bytes)).first;
    }
    AnswerFrame frame = imageAnswerFrame(id);
    reply = http("200 OK", "", std::string(before) + frame.before,
                 image->second, std::move(frame.after) + std::string(after));
  }
  if (eventStream) {
    const std::string_view json = "Content-Type: application/json\r\n";
    const auto at = reply.head.find(json);
    if (at != std::string::npos) {
      reply.head.replace(at, json.size(),
                         "Content-Type: text/event-stream\r\n");
    }
  }
  return reply;
}

void BenchServer::State::finish(Connection& c, Reply answer) {
  c.out.push_back(std::move(answer));
  flush(c);
}

void BenchServer::State::flush(Connection& c) {
  while (!c.out.empty()) {
    const Reply& front = c.out.front();
    iovec parts[3];
    int count = 0;
    std::size_t skip = c.sent;
    for (std::string_view part : {std::string_view(front.head), front.bulk,
                                  std::string_view(front.tail)}) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      parts[count].iov_base = const_cast<char*>(part.data() + skip);
      parts[count].iov_len = part.size() - skip;
      ++count;
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    // SIGPIPE is ignored for the whole benchmark (main).
    const ssize_t n = ::sendmsg(c.fd, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      close(c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    if (c.sent == front.size()) {
      c.out.pop_front();
      c.sent = 0;
    }
  }
  const bool pending = !c.out.empty();
  if (pending == c.writing) return;
  c.writing = pending;
  watched[c.slot].events = static_cast<short>(POLLIN | (pending ? POLLOUT : 0));
}

// The connection's record stays until the server stops: delayed answers
// may still point at it. Its poll entry goes, the last one taking its place.
void BenchServer::State::close(Connection& c) {
  c.closed = true;
  watched[c.slot] = watched.back();
  owners[c.slot] = owners.back();
  owners[c.slot]->slot = c.slot;
  watched.pop_back();
  owners.pop_back();
  ::close(c.fd);
  std::string().swap(c.in);
  c.out.clear();
  c.parsed = c.sent = 0;
}

}  // namespace tessaril::bench
