#include "link/loop.h"

#include <unistd.h>

#include <algorithm>

#include "os/system.h"

namespace tessaril::link {
namespace {

// A paused stream gets no call from the library to see whether it was
// stopped: the loop looks this often.
constexpr std::chrono::seconds kPausedCheck{1};

}  // namespace

Loop::Loop(std::size_t maxConnections) : admission_(maxConnections) {}

Loop::~Loop() {
  if (multi_ == nullptr) return;
  abandon();
  for (CURL* easy : spareHandles_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

bool Loop::open() {
  if (open_.load(std::memory_order_relaxed)) return true;
  initCurl();
  poller_ = std::make_unique<os::Poller>();
  if (poller_->ok()) multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    poller_.reset();
    return false;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Every connection the loop may hold stays open for the next exchange;
  // otherwise the cache shrinks with the number of exchanges under way, and
  // a quiet moment closes what the next burst needs.
  const long most = static_cast<long>(admission_.most());
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, most);
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
  open_.store(true, std::memory_order_release);
  return true;
}

void Loop::close() {
  open_.store(false, std::memory_order_relaxed);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  poller_.reset();
}

void Loop::wake() {
  if (open_.load(std::memory_order_acquire)) poller_->wake();
}

void Loop::take(Transfer* t) {
  if (waiting_.empty()) admission_.startWaiting(Clock::now());
  waiting_.push_back(t);
}

bool Loop::hasRoom() const {
  return active_.size() + waiting_.size() <
         std::min(kBaseConnections, admission_.most());
}

int Loop::onSocket(CURL*, curl_socket_t s, int what, void* user,
                   void*) noexcept {
  auto* self = static_cast<Loop*>(user);
  unsigned events = 0;
  if (what & CURL_POLL_IN) events |= os::Poller::kIn;
  if (what & CURL_POLL_OUT) events |= os::Poller::kOut;
  try {
    self->poller_->watch(s, events);
  } catch (...) {
    return -1;  // the library ends the exchanges on this socket
  }
  return 0;
}

// Every socket is made and closed here, so that a descriptor number that
// comes back never inherits what the poller knew of the old one.
curl_socket_t Loop::onOpen(void* user, curlsocktype,
                           curl_sockaddr* address) noexcept {
  auto* self = static_cast<Loop*>(user);
  const int s =
      os::openSocket(address->family, address->socktype, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  self->poller_->watch(s, 0);
  return s;
}

int Loop::onClose(void* user, curl_socket_t s) noexcept {
  static_cast<Loop*>(user)->poller_->watch(s, 0);
  return ::close(s);
}

int Loop::onTimer(CURLM*, long ms, void* user) noexcept {
  auto* self = static_cast<Loop*>(user);
  self->timerMs_ = ms;
  if (ms >= 0) self->timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

int Loop::waitMs() const {
  auto deadline = Clock::time_point::max();
  if (timerMs_ >= 0) deadline = timerAt_;
  if (!waiting_.empty() && active_.size() < admission_.most()) {
    deadline = std::min(deadline, admission_.patienceEnds());
  }
  if (!paused_.empty()) {
    deadline = std::min(deadline, Clock::now() + kPausedCheck);
  }
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up, so that the loop does not wake a moment too early and spin.
  return static_cast<int>((left.count() + 999) / 1000);
}

void Loop::admit() {
  if (waiting_.empty()) return;
  const std::size_t most = admission_.allowed(Clock::now(), active_.size());
  while (!waiting_.empty() && active_.size() < most) {
    Transfer* t = waiting_.front();
    waiting_.pop_front();
    launch(t);
  }
}

// A handle of its own for each exchange under way; finished ones are kept
// with the options that every exchange shares already set.
void Loop::launch(Transfer* t) {
  t->parser = &parser_;
  CURL* easy;
  if (!spareHandles_.empty()) {
    easy = spareHandles_.back();
    spareHandles_.pop_back();
  } else {
    easy = newHandle({&Loop::onOpen, &Loop::onClose, this});
  }
  if (easy == nullptr) {
    refuse(t, "out of memory");
    return;
  }
  prepare(easy, *t);
  t->pausedIn = &paused_;
  active_.insert(t);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    finish(t, CURLE_FAILED_INIT);
  }
}

// Lets paused streams go on once the agent has read enough, and ends those
// that were stopped meanwhile, which the library would not notice.
void Loop::resumePaused() {
  std::vector<Transfer*> paused;
  paused.swap(paused_);
  for (Transfer* t : paused) {
    t->paused = false;
    if (t->request.stop && t->request.stop->load()) {
      t->endedBy = Transfer::EndedBy::asked;
      finish(t, CURLE_ABORTED_BY_CALLBACK);
      continue;
    }
    if (t->pauseStreams->load(std::memory_order_acquire)) {
      t->paused = true;
      paused_.push_back(t);
      continue;
    }
    // Its time without an answer starts again.
    t->lastData = Transfer::Clock::now();
    // Hands over what was held back at once; the stream may pause again.
    const CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT);
    if (code != CURLE_OK) finish(t, code);
  }
}

void Loop::finish(Transfer* t, CURLcode code) {
  if (t->paused) {
    paused_.erase(std::find(paused_.begin(), paused_.end(), t));
    t->paused = false;
  }
  conclude(*t, code);
  curl_multi_remove_handle(multi_, t->easy);
  spareHandles_.push_back(t->easy);
  active_.erase(t);
  admission_.ended(Clock::now(), active_.size(), !waiting_.empty());
  complete(t);
}

void Loop::abandon(Transfer* t) {
  if (t->easy != nullptr) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
  }
  refuse(t, "the bridge is shutting down");
}

void Loop::abandon() {
  for (Transfer* t : waiting_) abandon(t);
  for (Transfer* t : active_) abandon(t);
  waiting_.clear();
  active_.clear();
  paused_.clear();
}

// What the library has finished, to each exchange's `done`.
bool Loop::reap() {
  bool any = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    finish(t, msg->data.result);
    any = true;
  }
  return any;
}

// What a pass does before it waits; true when an exchange ended.
bool Loop::advance() {
  if (!paused_.empty()) resumePaused();
  admit();
  // New transfers ask for a time-out of 0 to be started: start them now
  // rather than after another round through the poller.
  if (timerMs_ >= 0 && Clock::now() >= timerAt_) {
    timerMs_ = -1;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  const bool ended = reap();
  admit();
  return ended;
}

bool Loop::pass(int fd) {
  const bool ended = advance();
  // Watched for this wait alone: the caller may read it, close it or pass
  // another before the next.
  poller_->watch(fd, os::Poller::kIn);
  const auto& ready = poller_->wait(ended ? 0 : waitMs());
  poller_->watch(fd, 0);
  bool readable = false;
  int running = 0;
  for (const os::Poller::Ready& r : ready) {
    if (r.fd == fd) {
      readable = true;
      continue;
    }
    int flags = 0;
    if (r.events & os::Poller::kIn) flags |= CURL_CSELECT_IN;
    if (r.events & os::Poller::kOut) flags |= CURL_CSELECT_OUT;
    if (r.error) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, r.fd, flags, &running);
  }
  // Answers that came in go out before the caller takes more work.
  reap();
  return readable;
}

}  // namespace tessaril::link
