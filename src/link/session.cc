#include "link/session.h"

#include <algorithm>
#include <chrono>
#include <semaphore>

#include "link/loop.h"
#include "link/loop_thread.h"
#include "os/system.h"

namespace tessaril::link {
namespace {

constexpr unsigned kMaxLoopThreads = 4;
// Where the serving thread carries everything (a small limit), the loop
// thread for exchanges that a caller waits for (the server's stream,
// --check, the DELETE on a signal) holds this many connections.
constexpr std::size_t kWaitedConnections = 2;
// Descriptors kept free besides the connections and the standard ones: an
// eighth of the limit, between these two. The fewest cover what a bridge
// holds under a small limit: two loops' wake-up pipes and the library's own
// (four each), the waited-for loop's connections, and a pair at a time for
// configuration files being read and for a name being resolved.
constexpr std::size_t kFewestSpareDescriptors = 14;
constexpr std::size_t kMostSpareDescriptors = 64;
// More connections than this to one server gain nothing, and would run the
// system out of local ports.
constexpr std::size_t kMostConnections = 8192;

// Connections the descriptor limit now in force leaves room for. The
// reserve grows with the limit, so that a small one (a user's `ulimit -n`)
// still allows several connections, where a fixed reserve would leave one.
std::size_t connectionsAllowed() {
  const std::size_t most = os::descriptorLimit();
  const std::size_t spare =
      std::clamp(most / 8, kFewestSpareDescriptors, kMostSpareDescriptors);
  const std::size_t used = os::lowestFreeDescriptor() + spare;
  return std::clamp<std::size_t>(most > used ? most - used : 1, 1,
                                 kMostConnections);
}

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_NOTHING); });
}

Session::Session(const std::atomic<bool>* pauseStreams)
    : pauseStreams_(pauseStreams),
      servingLoop_(std::make_unique<Loop>(kBaseConnections)) {
  // Each loop thread has connections of its own; a few of them share the
  // work of a busy burst, and none starts until it has work.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::clamp(cores / 2, 1u, kMaxLoopThreads);
  for (std::size_t i = 0; i < count; ++i) {
    loopThreads_.push_back(std::make_unique<LoopThread>(kBaseConnections));
  }
}

Session::~Session() = default;

// The loops share the connections the process may hold: the serving loop
// keeps a few, the loop threads split the rest. Where so few are allowed
// that a share would hold less than two loops' worth, no loop thread takes
// a share: each costs descriptors of its own.
void Session::shareConnections() {
  const std::size_t total = connectionsAllowed();
  sharing_ = std::min(loopThreads_.size(), total / (2 * kBaseConnections));
  if (sharing_ == 0) {
    // The serving thread carries everything; a caller that waits for its
    // exchange uses the first loop thread, within the reserve.
    servingLoop_->setMaxConnections(total);
    loopThreads_.front()->setMaxConnections(
        std::min(total, kWaitedConnections));
    return;
  }
  const std::size_t home = std::min(kBaseConnections, total / (sharing_ + 1));
  servingLoop_->setMaxConnections(home);
  for (std::size_t i = 0; i < sharing_; ++i) {
    loopThreads_[i]->setMaxConnections((total - home) / sharing_);
  }
}

void Session::start(Request request, Done done) {
  dispatch(std::move(request), std::move(done), true);
}

void Session::dispatch(Request request, Done done, bool here) {
  std::call_once(shared_, [this] { shareConnections(); });
  auto* t = new Transfer(std::move(request), std::move(done));
  t->pauseStreams = pauseStreams_;
  // The serving thread keeps a few exchanges itself, which is all a
  // conversation one message at a time needs; a burst spreads over the
  // loop threads.
  const bool serving = onServingThread();
  if (here && serving && (sharing_ == 0 || servingLoop_->hasRoom())) {
    servingLoop_->take(t);
    return;
  }
  const std::size_t count = std::max<std::size_t>(1, sharing_);
  const std::size_t first = roundRobin_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (loopThreads_[(first + i) % count]->post(t)) return;
  }
  // No loop thread could be made (descriptors or threads ran out): the
  // serving thread carries the exchange itself, or it fails.
  if (serving) {
    servingLoop_->take(t);
    return;
  }
  refuse(t, "the HTTP client could not start: too many open files");
}

Reply Session::exchange(Request request) {
  Reply out;
  std::binary_semaphore ready(0);
  // Never on the serving loop: the wait below would stop it.
  dispatch(
      std::move(request),
      [&](Reply&& reply, json::Parser&) {
        out = std::move(reply);
        ready.release();
      },
      false);
  ready.acquire();
  return out;
}

Session::Serving Session::serveHere() { return Serving(*this); }

Session::Serving::Serving(Session& session) : session_(session) {
  std::call_once(session_.shared_, [this] { session_.shareConnections(); });
  hasLoop_ = session_.servingLoop_->open();
  if (hasLoop_) session_.servingThread_.store(std::this_thread::get_id());
}

Session::Serving::~Serving() {
  session_.servingThread_.store(std::thread::id());
}

bool Session::Serving::pass(int fd) {
  if (hasLoop_) return session_.servingLoop_->pass(fd);
  if (fd >= 0) return true;  // its read blocks until there is input
  // Relays end on other threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;
}

void Session::wake() {
  // The serving thread looks at its work again before it waits anyway.
  if (onServingThread()) return;
  servingLoop_->wake();
}

void Session::resumePaused() {
  servingLoop_->wake();
  for (const auto& thread : loopThreads_) thread->wake();
}

}  // namespace tessaril::link
