#include "link/session.h"

#include <poll.h>

#include <algorithm>
#include <semaphore>

#include "link/loop.h"
#include "os/system.h"
#include "text/ascii.h"

namespace tessaril::link {
namespace {

constexpr unsigned kMaxLoops = 4;
// Where the serving thread carries everything (a small limit), the loop
// for exchanges that a caller waits for (the server's stream, --check, the
// DELETE on a signal) holds this many connections.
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

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (text::equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

HeaderLines::HeaderLines(std::vector<std::string> lines)
    : built_(std::make_unique<Built>()) {
  for (const auto& line : lines) {
    built_->list = curl_slist_append(built_->list, line.c_str());
  }
  // Without this, a body over 1 MB waits a second for "100 Continue".
  built_->list = curl_slist_append(built_->list, "Expect:");
}

HeaderLines::~HeaderLines() = default;

std::shared_ptr<const HeaderLines> HeaderCache::find(
    std::string_view token, const std::shared_ptr<const McpState>& mcp) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (lines_ && mcp_ == mcp && token_ == token) return lines_;
  return nullptr;
}

void HeaderCache::keep(std::string_view token,
                       std::shared_ptr<const McpState> mcp,
                       std::shared_ptr<const HeaderLines> lines) {
  std::lock_guard<std::mutex> hold(mutex_);
  token_ = token;
  mcp_ = std::move(mcp);
  lines_ = std::move(lines);
}

Session::Session() : Session(Options{}) {}

Session::Session(Options options)
    : options_(options), home_(std::make_unique<Loop>(kBaseConnections)) {
  // Each loop is one thread with its own connections; a few of them share
  // the work of a busy burst, and none starts until it has work.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::clamp(cores / 2, 1u, kMaxLoops);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(kBaseConnections));
  }
}

Session::~Session() = default;

// The loops share the connections the process may hold: the serving
// thread's loop keeps a few, the others split the rest. Where so few are
// allowed that a share would hold less than two loops' worth, no other loop
// is used: each costs descriptors of its own.
void Session::shareConnections() {
  const std::size_t total = options_.maxConnections != 0
                                ? options_.maxConnections
                                : connectionsAllowed();
  sharing_ = std::min(loops_.size(), total / (2 * kBaseConnections));
  if (sharing_ == 0) {
    // The serving thread carries everything; a caller that waits for its
    // exchange uses the first loop, within the reserve.
    home_->setMaxConnections(total);
    loops_.front()->setMaxConnections(std::min(total, kWaitedConnections));
    return;
  }
  const std::size_t home = std::min(kBaseConnections, total / (sharing_ + 1));
  home_->setMaxConnections(home);
  for (std::size_t i = 0; i < sharing_; ++i) {
    loops_[i]->setMaxConnections((total - home) / sharing_);
  }
}

void Session::start(Request request, Done done) {
  dispatch(std::move(request), std::move(done), true);
}

void Session::dispatch(Request request, Done done, bool here) {
  std::call_once(shared_, [this] { shareConnections(); });
  auto* t = new Transfer(std::move(request), std::move(done));
  t->hold = options_.holdEvents;
  // The serving thread keeps a few exchanges itself, which is all a
  // conversation one message at a time needs; a burst spreads over the
  // other loops.
  const bool serving = onServingThread();
  if (here && serving && (sharing_ == 0 || home_->hasRoom())) {
    home_->hold(t);
    return;
  }
  const std::size_t count = std::max<std::size_t>(1, sharing_);
  const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (loops_[(first + i) % count]->post(t)) return;
  }
  // No other loop could be made (descriptors or threads ran out): the
  // serving thread carries the exchange itself, or it fails.
  if (serving) {
    home_->hold(t);
    return;
  }
  refuse(t, "the HTTP client could not start: too many open files");
}

Reply Session::exchange(Request request) {
  Reply out;
  std::binary_semaphore ready(0);
  // Never on the serving thread's loop: the wait below would stop it.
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

Session::Lent Session::lend() { return Lent(*this); }

Session::Lent::Lent(Session& session) : session_(session) {
  std::call_once(session_.shared_, [this] { session_.shareConnections(); });
  // Without a loop of its own, the thread still reads its input to the
  // end; its exchanges go to the other loops.
  own_ = session_.home_->lend();
  if (own_) session_.serving_.store(std::this_thread::get_id());
}

Session::Lent::~Lent() {
  if (own_) session_.home_->unwatch();
  session_.serving_.store(std::thread::id());
}

bool Session::Lent::turn(int fd) {
  if (own_) return session_.home_->turn(fd);
  if (fd >= 0) return true;  // its read blocks until there is input
  ::poll(nullptr, 0, 1);     // relays end on other threads
  return false;
}

void Session::wake() {
  // The lent thread looks at its work again before it waits anyway.
  if (onServingThread()) return;
  home_->wake();
}

void Session::releaseHeld() {
  home_->wake();
  for (const auto& loop : loops_) loop->wake();
}

}  // namespace tessaril::link
