/*
 * Runs a workload by speaking HTTP straight to the bench server, with no bridge between. runDirect
 * opens the session on one connection, sending initialize and then the notification once the
 * session id is known, and then runs the workload with one request in flight or all of them at
 * once. Client keeps a pool of non-blocking keep-alive connections, each carrying one request at a
 * time: idle_ holds those free for reuse, while watched_ and owners_ hold poll entries only for
 * connections with a request out. run fills the window, polls, and counts each finished request in
 * the Outcome.
 */
#include "direct_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bench_server.h"
#include "fds.h"
#include "payloads.h"

namespace tessaril::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Marks a connection that has no entry in watched_.
constexpr std::size_t kUnwatched = static_cast<std::size_t>(-1);

struct Connection {
  int fd = -1;
  std::size_t slot = kUnwatched;  // its poll entry while a request is out
  std::string out;
  std::size_t sent = 0;
  std::string in;
  // Set once "\r\n\r\n" is found; a response is complete when `in` holds headLength + bodyLength
  // bytes.
  std::size_t headLength = 0;  // head and blank line; 0 until complete
  std::size_t bodyLength = 0;
  // The status code from the status line, 0 until parsed.
  int status = 0;
  std::size_t request = 0;  // index into the phase's requests
  // Taken in start, before any byte is sent, so a round trip includes the write.
  Clock::time_point started;
};

// The value of the first header line called `name` (in lower case).
std::optional<std::string_view> header(std::string_view head,
                                       std::string_view name) {
  // Starts after the status line; `name` must be lower case, as only the header's letters are
  // lowered before comparing.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    // On the last line `end` is npos, so substr takes the rest and the loop stops after it.
    const std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end;
    // The colon must follow the name directly, so "Content-Length :" is not matched.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = line[i];
      same = (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == name[i];
    }
    if (!same) continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
  }
  return std::nullopt;
}

// One round of requests over a pool of keep-alive connections that lives as
// long as the client, so the session's connection is reused later on.
class Client {
 public:
  // A pool size of 0 is taken as 1.
  Client(int port, std::size_t maxConnections)
      : port_(port),
        maxConnections_(std::max<std::size_t>(1, maxConnections)) {}
  ~Client() {
    for (auto& c : pool_) ::close(c->fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `requests` with at most `window` in flight. Each answer's status,
  // size and (when `times`) round trip goes into `outcome`.
  void run(const std::vector<std::string>& requests, std::size_t window,
           Clock::time_point deadline, bool times, Outcome& outcome);

  // Set by receive from any answer carrying Mcp-Session-Id; once set, start sends it and the
  // protocol version with every request.
  std::optional<std::string> sessionID;

 private:
  Connection* connect();
  void start(Connection& c, const std::string& body);
  bool flush(Connection& c);
  bool receive(Connection& c);  // true when the answer is complete
  void watch(Connection& c, bool write);
  void unwatch(Connection& c);
  void drop(Connection& c);

  int port_;
  std::size_t maxConnections_;
  std::vector<std::unique_ptr<Connection>> pool_;
  std::vector<Connection*> idle_;
  // One entry per connection with a request out, which `owners_` names; it
  // changes by an entry at a time, so that thousands of connections are
  // not gathered again for every poll.
  std::vector<pollfd> watched_;
  std::vector<Connection*> owners_;
  // Each client runs on one thread and reads into its own buffer.
  std::vector<char> readBuffer_ = std::vector<char>(1 << 18);
};

Connection* Client::connect() {
  // Null when the pool is full or no socket can be made; run then stops starting requests until
  // one comes back idle.
  if (pool_.size() >= maxConnections_) return nullptr;
  const int fd = makeSocket();
  if (fd < 0) return nullptr;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // The connect does not wait: EINPROGRESS counts as success and flush finds out when sending
  // works.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return nullptr;
  }
  pool_.push_back(std::make_unique<Connection>());
  Connection* c = pool_.back().get();
  c->fd = fd;
  return c;
}

void Client::start(Connection& c, const std::string& body) {
  // Resets the reading state as well, since a connection carries one request after another.
  c.out.clear();
  c.out.append("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:")
      .append(std::to_string(port_))
      .append(
          "\r\nContent-Type: application/json\r\nAccept: application/json, "
          "text/event-stream\r\nAuthorization: Bearer ")
      .append(kBenchToken);
  if (sessionID) {
    c.out.append("\r\nMcp-Session-Id: ").append(*sessionID);
    c.out.append("\r\nMCP-Protocol-Version: ").append(kBenchProtocol);
  }
  c.out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  c.out.append("\r\n\r\n").append(body);
  c.sent = 0;
  c.in.clear();
  c.headLength = c.bodyLength = 0;
  c.status = 0;
  c.started = Clock::now();
}

bool Client::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    // SIGPIPE is ignored for the whole benchmark (main).
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, 0);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) {
      watch(c, true);
      return true;
    } else {
      // Any other error, or a send of zero bytes, fails the request.
      return false;
    }
  }
  // Once the request is out, only POLLIN is asked for.
  watch(c, false);
  return true;
}

void Client::watch(Connection& c, bool write) {
  const auto events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  // A connection already watched only has its events changed; any other is appended at the end.
  if (c.slot != kUnwatched) {
    watched_[c.slot].events = events;
    return;
  }
  c.slot = watched_.size();
  watched_.push_back(pollfd{c.fd, events, 0});
  owners_.push_back(&c);
}

// The last entry takes the connection's place.
void Client::unwatch(Connection& c) {
  if (c.slot == kUnwatched) return;
  watched_[c.slot] = watched_.back();
  owners_[c.slot] = owners_.back();
  // The moved entry's connection learns its new slot, keeping owners_ and watched_ in step.
  owners_[c.slot]->slot = c.slot;
  watched_.pop_back();
  owners_.pop_back();
  c.slot = kUnwatched;
}

// False means the connection failed; `c.status` stays 0 then.
bool Client::receive(Connection& c) {
  // Reads until the socket would block, then returns true even if the answer is still partial; run
  // judges completeness from headLength and bodyLength.
  for (;;) {
    const ssize_t got = ::read(c.fd, readBuffer_.data(), readBuffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) return false;
    // Scanning starts 3 bytes before the new data, so a blank line split over reads is found: if
    // one read ends in "\r\n\r" and the next begins with "\n", the search from size - 3 still
    // meets all four bytes.
    const std::size_t scanFrom = c.in.size() < 3 ? 0 : c.in.size() - 3;
    c.in.append(readBuffer_.data(), static_cast<std::size_t>(got));
    if (c.headLength != 0) continue;
    const std::size_t end = c.in.find("\r\n\r\n", scanFrom);
    if (end == std::string::npos) continue;
    c.headLength = end + 4;
    const std::string_view head(c.in.data(), end);
    const std::size_t space = head.find(' ');
    if (space != std::string_view::npos) {
      // The status is the number after the first space, so "HTTP/1.1 200 OK" gives 200.
      std::from_chars(head.data() + space + 1, head.data() + head.size(),
                      c.status);
    }
    // Without a Content-Length the body is taken as empty.
    if (auto length = header(head, "content-length")) {
      std::from_chars(length->data(), length->data() + length->size(),
                      c.bodyLength);
    }
    if (auto session = header(head, "mcp-session-id")) {
      sessionID = std::string(*session);
    }
    c.in.reserve(c.headLength + c.bodyLength);  // `head` is invalid from here
  }
  return true;
}

// The erase_if destroys the Connection, so it comes after every other use of `c`; the request it
// carried is not retried.
void Client::drop(Connection& c) {
  unwatch(c);
  ::close(c.fd);
  std::erase(idle_, &c);
  std::erase_if(pool_, [&c](const auto& owned) { return owned.get() == &c; });
}

void Client::run(const std::vector<std::string>& requests, std::size_t window,
                 Clock::time_point deadline, bool times, Outcome& outcome) {
  // `next` is the next request to start, `done` counts those finished or failed, `inFlight` those
  // sent and not yet finished.
  std::size_t next = 0, done = 0, inFlight = 0;
  while (done < requests.size()) {
    while (next < requests.size() && inFlight < window) {
      Connection* c = nullptr;
      if (!idle_.empty()) {
        c = idle_.back();
        idle_.pop_back();
      } else {
        c = connect();
      }
      // With no idle connection and a full pool, starting more waits for a completion.
      if (c == nullptr) break;
      c->request = next++;
      ++inFlight;
      start(*c, requests[c->request]);
      if (!flush(*c)) {
        drop(*c);
        --inFlight;
        ++done;
        ++outcome.failed;
      }
    }
    // Nothing in flight here means no request is being carried, so poll would have nothing to wait
    // for.
    if (inFlight == 0) {
      outcome.problem = "cannot connect to the server";
      return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding up turns a deadline under 1 ms away into a 1 ms poll instead of a zero-wait one.
    if (left.count() <= 0) {
      outcome.timedOut = true;
      return;
    }
    // When poll returns -1 the loop below is skipped and the window is refilled on the next pass.
    int ready = ::poll(watched_.data(), static_cast<nfds_t>(watched_.size()),
                       static_cast<int>(left.count()));
    // From the last entry down: a finished request's entry goes, the last
    // one taking its place, and that one has been seen by then.
    for (std::size_t i = watched_.size(); ready > 0 && i-- > 0;) {
      const short events = watched_[i].revents;
      if (events == 0) continue;
      --ready;
      Connection& c = *owners_[i];
      bool alive = true;
      if (events & POLLOUT) alive = flush(c);
      if (alive && (events & ~POLLOUT)) alive = receive(c);
      // For example headLength 120 and bodyLength 500 need 620 bytes in `in`.
      const bool complete = alive && c.headLength != 0 &&
                            c.in.size() >= c.headLength + c.bodyLength;
      if (!alive || complete) {
        --inFlight;
        ++done;
        // Only a 200 adds body bytes and a round trip; 202 is what a notification gets.
        if (complete && c.status == 200) {
          ++outcome.answered;
          outcome.answerBytes += c.bodyLength;
          if (times) {
            const std::chrono::duration<double, std::micro> took =
                Clock::now() - c.started;
            outcome.roundTrips.push_back(took.count());
          }
        } else if (complete && c.status == 202) {
          ++outcome.answered;
        } else {
          // Any other status, or a dead connection, is a failure.
          ++outcome.failed;
        }
        // A connection holding a whole answer is kept for reuse whatever its status; a broken one
        // is dropped.
        if (complete) {
          unwatch(c);
          idle_.push_back(&c);
        } else {
          drop(c);
        }
      }
    }
  }
}

}  // namespace

Outcome runDirect(int port, const Workload& workload,
                  std::size_t maxConnections) {
  Outcome opening, outcome;
  Client client(port, maxConnections);
  const auto deadline = Clock::now() + workload.limit;
  // Window 1 makes initialize's answer, and with it the session id, arrive before the notification
  // is written, so the notification carries the session.
  client.run({initializeRequest(0), initializedNotification()}, 1, deadline,
             false, opening);
  // Both the initialize answer and the notification's must count as answered.
  if (!client.sessionID || opening.answered != 2) {
    outcome.problem = "the session did not open";
    return outcome;
  }
  // A pipelined run puts every request in flight at once, limited only by the pool size.
  const std::size_t window = workload.oneAtATime ? 1 : workload.requests.size();
  const auto began = Clock::now();
  client.run(workload.requests, window, deadline, workload.oneAtATime, outcome);
  // The time includes failures and ends when the last request settles or run gives up.
  outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return outcome;
}

}  // namespace tessaril::bench
