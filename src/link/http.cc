#include "link/http.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_set>

namespace tessaril::link {
namespace {

using Clock = std::chrono::steady_clock;

// How many exchanges run at once before later ones wait for a connection,
// and how long the queue waits without any exchange ending before it lets
// twice as many through.
constexpr std::size_t kBaseConnections = 16;  // per loop
constexpr unsigned kMaxLoops = 4;
constexpr long kIdleConnections = 256;  // kept open per loop
constexpr auto kPatience = std::chrono::milliseconds(10);

// No exchange lasts longer than this, whatever its own time-out says.
constexpr long kLongestExchangeSeconds = 900;
// Room the JSON reader needs past the end of a body to parse it in place.
constexpr std::size_t kBodyPadding = 64;
// Each exchange under way holds one: a few reads for an answer of some MB,
// and little memory to fault in when thousands start at once.
constexpr long kReceiveBufferBytes = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_NOTHING); });
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A short, readable reason, for messages such as "Tessaril is not answering
// at {url} ({problem})".
std::string describe(CURLcode code, long osErrno, double timeout,
                     std::string_view detail) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return "connection refused";
      if (osErrno != 0) {
        return "could not connect: " + lowercase(std::strerror(osErrno));
      }
      return "could not connect";
    case CURLE_OPERATION_TIMEDOUT: {
      if (detail.starts_with("Operation timed out")) {
        return "the exchange took longer than " +
               std::to_string(kLongestExchangeSeconds) + " s";
      }
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g s", timeout);
      return text;
    }
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_PARTIAL_FILE:
      return "the answer ended before its announced length";
    case CURLE_RECV_ERROR:
      if (osErrno != 0) {
        return "connection lost: " + lowercase(std::strerror(osErrno));
      }
      return "connection lost while receiving";
    case CURLE_SEND_ERROR:
      if (osErrno != 0) {
        return "connection lost: " + lowercase(std::strerror(osErrno));
      }
      return "connection lost while sending";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the server's answer is not HTTP";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve the host";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";

    default:
      // The library is built without its own messages.
      return "the HTTP client failed (code " + std::to_string(code) + ")";
  }
}

}  // namespace

// ---- Url

struct Url::Parsed {
  std::string text;
  CURLU* handle = nullptr;
  std::optional<std::string> scheme, host;
  ~Parsed() { curl_url_cleanup(handle); }
};

Url::Url(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

std::optional<Url> Url::parse(std::string_view text) {
  // The parser reads up to a NUL; a text with one inside is not a URL.
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The same text comes with nearly every message; its parse is immutable.
  thread_local std::optional<Url> last;
  if (last && last->text() == text) return last;
  globalInit();
  auto parsed = std::make_shared<Parsed>();
  parsed->text = std::string(text);
  parsed->handle = curl_url();
  if (parsed->handle == nullptr ||
      curl_url_set(parsed->handle, CURLUPART_URL, parsed->text.c_str(), 0) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed->handle, which, &value, 0) != CURLUE_OK ||
        value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  parsed->scheme = part(CURLUPART_SCHEME);
  parsed->host = part(CURLUPART_HOST);
  last = Url(std::move(parsed));
  return last;
}

const std::string& Url::text() const { return parsed_->text; }
std::optional<std::string> Url::scheme() const { return parsed_->scheme; }
std::optional<std::string> Url::host() const { return parsed_->host; }

// ---- HeaderLines

struct HeaderLines::Built {
  curl_slist* list = nullptr;
  ~Built() { curl_slist_free_all(list); }
};

HeaderLines::HeaderLines(std::vector<std::string> lines)
    : built_(std::make_unique<Built>()) {
  for (const auto& line : lines) {
    built_->list = curl_slist_append(built_->list, line.c_str());
  }
  // Without this, a body over 1 MB waits a second for "100 Continue".
  built_->list = curl_slist_append(built_->list, "Expect:");
}

HeaderLines::~HeaderLines() = default;

// ---- Session

namespace {

struct Transfer {
  Request request;
  std::function<void(Reply&&)> done;
  Reply reply;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->reply.body;
  if (body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) {
      body.reserve(static_cast<size_t>(length) + kBodyPadding);
    }
  }
  if (body.capacity() < body.size() + n + kBodyPadding) {
    body.reserve(std::max(body.capacity() * 2, body.size() + n + kBodyPadding));
  }
  body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // A new status line (after a 1xx answer) starts a new set of fields.
  if (line.substr(0, 5) == "HTTP/") {
    t->reply.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  t->reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(value));
  return n;
}

}  // namespace

struct Session::Loop {
  CURLM* multi = nullptr;
  int epoll = -1;
  int wake = -1;
  std::thread thread;  // none for the loop a serving thread runs
  std::once_flag started;
  std::atomic<bool> opened{false};

  std::mutex mutex;  // guards `incoming` and `stopping`
  std::vector<Transfer*> incoming;
  bool stopping = false;

  // Owned by the thread that runs the loop.
  std::vector<CURL*> spareHandles;
  std::unordered_set<Transfer*> active;
  long timerMs = -1;  // what curl last asked for; -1: no timer
  std::chrono::steady_clock::time_point timerAt;
  std::vector<epoll_event> events = std::vector<epoll_event>(512);
  std::vector<Transfer*> taken;

  // Transfers wait here while `limit` are under way, so that a burst of
  // quick requests reuses a few connections instead of opening one each.
  // When nothing has finished for a while, the server is busy with slow
  // requests, and the limit doubles, as often as it takes: a burst of slow
  // requests is soon all under way at once.
  std::deque<Transfer*> waiting;
  std::size_t limit = kBaseConnections;
  Clock::time_point lastProgress = Clock::now();

  // Made when the loop gets its first transfer, so that loops that are
  // never needed cost nothing at start-up.
  void open(bool ownThread) {
    globalInit();
    multi = curl_multi_init();
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Otherwise the cache of idle connections shrinks with the number of
    // exchanges under way, and a quiet moment closes what the next burst
    // needs.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    if (ownThread) thread = std::thread([this] { run(); });
    opened.store(true, std::memory_order_release);
  }

  ~Loop() {
    if (multi == nullptr) return;
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
      }
      signal();
      thread.join();
    } else {
      abandonAll();
    }
    for (CURL* easy : spareHandles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    close(wake);
    close(epoll);
  }

  // From any thread, to a loop with a thread of its own.
  void post(Transfer* t) {
    std::call_once(started, [this] { open(true); });
    bool first;
    {
      std::lock_guard<std::mutex> hold(mutex);
      first = incoming.empty();
      incoming.push_back(t);
    }
    // One wake-up per batch: the loop takes every waiting transfer at once.
    if (first) signal();
  }

  // On the thread that runs the loop: the transfer starts on its next turn.
  void hold(Transfer* t) {
    if (waiting.empty()) lastProgress = Clock::now();
    waiting.push_back(t);
  }

  bool hasRoom() const {
    return active.size() + waiting.size() < kBaseConnections;
  }

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(wake, &one, sizeof one);
  }

  // What epoll watches for each socket, by descriptor. A connection that
  // goes back to the cache stays registered ("parked"): the next exchange
  // on it nearly always wants the same events, and leaving it saves two
  // system calls per exchange. A parked socket that turns readable (the
  // server closed it) is taken out then.
  static constexpr std::uint32_t kRegistered = 1u << 30;
  static constexpr std::uint32_t kParked = 1u << 29;
  std::vector<std::uint32_t> sockets;

  std::uint32_t& slot(curl_socket_t s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= sockets.size())
      sockets.resize(std::max(i + 1, sockets.size() * 2));
    return sockets[i];
  }

  void unregister(curl_socket_t s) {
    std::uint32_t& state = slot(s);
    if (state & kRegistered) epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
    state = 0;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user,
                      void* socketp) {
    auto* self = static_cast<Loop*>(user);
    std::uint32_t& state = self->slot(s);
    if (what == CURL_POLL_REMOVE) {
      if (state & kRegistered) state |= kParked;
      curl_multi_assign(self->multi, s, nullptr);
      return 0;
    }
    std::uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    if (!(state & kRegistered)) {
      epoll_ctl(self->epoll, EPOLL_CTL_ADD, s, &ev);
    } else if ((state & ~(kRegistered | kParked)) != events) {
      epoll_ctl(self->epoll, EPOLL_CTL_MOD, s, &ev);
    }
    state = events | kRegistered;
    if (socketp == nullptr) curl_multi_assign(self->multi, s, self);
    return 0;
  }

  // Every socket is made and closed here, so that a descriptor number that
  // comes back never inherits what epoll knew of the old one.
  static curl_socket_t onOpen(void* user, curlsocktype,
                              curl_sockaddr* address) {
    auto* self = static_cast<Loop*>(user);
    const int s = socket(address->family, address->socktype | SOCK_CLOEXEC,
                         address->protocol);
    if (s >= 0) self->slot(s) = 0;
    return s >= 0 ? s : CURL_SOCKET_BAD;
  }

  static int onClose(void* user, curl_socket_t s) {
    static_cast<Loop*>(user)->unregister(s);
    return close(s);
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Loop*>(user);
    self->timerMs = ms;
    if (ms >= 0) {
      self->timerAt = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  int waitMs() const {
    auto deadline = Clock::time_point::max();
    if (timerMs >= 0) deadline = timerAt;
    if (!waiting.empty())
      deadline = std::min(deadline, lastProgress + kPatience);
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Round up, so that the loop does not wake a moment too early and spin.
    return static_cast<int>((left.count() + 999) / 1000);
  }

  // Starts what may start now.
  void admit() {
    if (!waiting.empty() && Clock::now() - lastProgress >= kPatience) {
      limit = std::max(limit, active.size()) * 2;
      lastProgress = Clock::now();
    }
    while (!waiting.empty() && active.size() < limit) {
      Transfer* t = waiting.front();
      waiting.pop_front();
      begin(t);
    }
  }

  // A handle of its own for each exchange under way; finished ones are kept
  // with the options that every exchange shares already set.
  CURL* handle() {
    if (!spareHandles.empty()) {
      CURL* easy = spareHandles.back();
      spareHandles.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The token goes to the vetted host and nowhere else: no proxy,
    // whatever the environment says, and no redirect.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kLongestExchangeSeconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::onOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    return easy;
  }

  // Sets everything that belongs to this exchange alone, so that nothing of
  // the handle's previous exchange is left over.
  void begin(Transfer* t) {
    CURL* easy = handle();
    if (easy == nullptr) {
      t->reply.problem = describe(CURLE_OUT_OF_MEMORY, 0, 0, "");
      complete(t);
      return;
    }
    t->easy = easy;
    const Request& r = t->request;
    curl_easy_setopt(easy, CURLOPT_CURLU, r.url.parsed_->handle);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    if (r.method == "POST") {
      const std::string_view body = r.body ? *r.body : std::string_view();
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body->data());
      }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                     r.headers ? r.headers->built_->list : nullptr);
    // The time-out counts time without progress, so that a large answer
    // that keeps coming is not cut off; connecting counts as well.
    const long idleMs = std::lround(r.timeout * 1000);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, idleMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::ceil(r.timeout))));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    active.insert(t);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      finish(t, CURLE_FAILED_INIT);
    }
  }

  void finish(Transfer* t, CURLcode code) {
    CURL* easy = t->easy;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->reply.status = status;
    if (code != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      t->reply.problem = describe(code, osErrno, t->request.timeout, t->error);
    }
    if (t->reply.body.capacity() < t->reply.body.size() + kBodyPadding) {
      t->reply.body.reserve(t->reply.body.size() + kBodyPadding);
    }
    curl_multi_remove_handle(multi, easy);
    // The buffer goes with the transfer; curl must not write to it later.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    spareHandles.push_back(easy);
    active.erase(t);
    lastProgress = Clock::now();
    if (waiting.empty()) limit = std::max(kBaseConnections, active.size());
    complete(t);
  }

  static void complete(Transfer* t) {
    auto done = std::move(t->done);
    Reply reply = std::move(t->reply);
    delete t;
    done(std::move(reply));
  }

  // Ends an exchange that the session will not carry to its end.
  void abandon(Transfer* t) {
    if (t->easy != nullptr) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
    }
    t->reply = Reply{};
    t->reply.problem = "the bridge is shutting down";
    complete(t);
  }

  // Whatever is still under way ends now, with a reason.
  void abandonAll() {
    for (Transfer* t : taken) abandon(t);
    for (Transfer* t : waiting) abandon(t);
    for (Transfer* t : active) abandon(t);
    taken.clear();
    waiting.clear();
    active.clear();
  }

  // Hands every finished exchange to its `done`; says whether there was any.
  bool collect() {
    bool any = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(t, msg->data.result);
      any = true;
    }
    return any;
  }

  // Starts what may start and hands over what has ended, without waiting.
  bool step() {
    admit();
    // New transfers ask for a time-out of 0 to be started: start them now
    // rather than after another round through epoll.
    if (timerMs >= 0 && Clock::now() >= timerAt) {
      timerMs = -1;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    const bool ended = collect();
    admit();
    return ended;
  }

  // One pass: moves every exchange along, waits for the sockets, a wake-up
  // or the input, and handles what came. `input` is read when `watched` is
  // set and its descriptor turns readable, or at once when `readNow`.
  // When exchanges end, it returns without waiting, so that the serving
  // thread asks its input again. False once the loop is to stop.
  bool turn(Input* input = nullptr, bool watched = false,
            bool readNow = false) {
    const bool ended = step();
    const int n =
        epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                   ended || readNow ? 0 : waitMs());
    bool readable = readNow;
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake) {
        std::uint64_t count;
        [[maybe_unused]] const auto got = read(wake, &count, sizeof count);
        continue;
      }
      if (watched && fd == input->fd()) {
        readable = true;
        continue;
      }
      if (slot(fd) & kParked) {
        unregister(fd);
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        flags |= CURL_CSELECT_ERR;
      }
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    // Answers that came in go out before more input is taken.
    collect();
    if (readable) input->readable();
    if (!thread.joinable()) return true;
    bool stop;
    {
      std::lock_guard<std::mutex> hold(mutex);
      taken.swap(incoming);
      stop = stopping;
    }
    if (stop) return false;
    if (waiting.empty()) lastProgress = Clock::now();
    waiting.insert(waiting.end(), taken.begin(), taken.end());
    taken.clear();
    return true;
  }

  void run() {
    while (turn()) {
    }
    abandonAll();
  }
};

namespace {
// The session whose home loop the current thread runs, if any.
thread_local const Session* servedHere = nullptr;
}  // namespace

Session::Session() : home_(std::make_unique<Loop>()) {
  // Each loop is one thread with its own connections; a few of them share
  // the work of a busy burst, and none starts until it has work.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::clamp(cores / 2, 1u, kMaxLoops);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
  }
}

Session::~Session() = default;

void Session::start(Request request, std::function<void(Reply&&)> done) {
  dispatch(std::move(request), std::move(done), true);
}

void Session::dispatch(Request request, std::function<void(Reply&&)> done,
                       bool here) {
  auto* t = new Transfer{std::move(request), std::move(done), {}, {}, {}};
  // The serving thread keeps a few exchanges itself, which is all a
  // conversation one message at a time needs; a burst spreads over the
  // other loops.
  if (here && servedHere == this && home_->hasRoom()) {
    home_->hold(t);
    return;
  }
  const std::size_t i =
      next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  loops_[i]->post(t);
}

Reply Session::exchange(Request request) {
  Reply out;
  std::binary_semaphore ready(0);
  // Never on the serving thread's loop: the wait below would stop it.
  dispatch(
      std::move(request),
      [&](Reply&& reply) {
        out = std::move(reply);
        ready.release();
      },
      false);
  ready.acquire();
  return out;
}

void Session::serve(Input& input) {
  Loop& home = *home_;
  std::call_once(home.started, [&home] { home.open(false); });
  servedHere = this;
  const int fd = input.fd();
  bool watched = false;
  bool unwatchable = false;
  for (;;) {
    const Input::Next next = input.advance();
    if (next == Input::Next::stop) break;
    const bool wanted = next == Input::Next::read;
    if (wanted != watched && !unwatchable) {
      // Input that epoll cannot watch (a regular file, /dev/null) never
      // blocks a read: it is read on every turn instead.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(home.epoll, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd,
                    &ev) == 0) {
        watched = wanted;
      } else if (wanted) {
        unwatchable = true;
      }
    }
    home.turn(&input, watched, unwatchable && wanted);
  }
  if (watched) epoll_ctl(home.epoll, EPOLL_CTL_DEL, fd, nullptr);
  servedHere = nullptr;
}

bool Session::servingHere() const { return servedHere == this; }

void Session::wake() {
  // The serving thread asks again before it waits anyway.
  if (servedHere == this || !home_->opened.load(std::memory_order_acquire)) {
    return;
  }
  home_->signal();
}

}  // namespace tessaril::link
