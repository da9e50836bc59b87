/*
 * Holds the current session as an immutable state swapped whole under one mutex, so callers tell
 * sessions apart by comparing pointers. replace is the one way a session is installed: it trips
 * the endsWith flag and wakes awaitChange. awaitNewSession with reopened, and beginEnd with ended,
 * let one caller do the work per session while others queue callbacks, which run after the lock is
 * released.
 */
#include "relay/mcp_session.h"

#include <utility>

namespace tessaril::relay {

std::shared_ptr<const link::McpState> McpSession::current() const {
  os::MutexLock hold(&mutex_);
  return state_;
}

void McpSession::replace(std::shared_ptr<const link::McpState> next) {
  state_ = std::move(next);
  // ended_ exists only if endsWith was asked for the session being replaced; clearing it makes the
  // next endsWith create a fresh flag for the new session.
  if (ended_) {
    ended_->store(true);
    ended_ = nullptr;
  }
  changed_.signalAll();
}

std::shared_ptr<const link::McpState> McpSession::learn(
    link::McpState state, std::shared_ptr<const std::string> initialize) {
  auto next = std::make_shared<const link::McpState>(std::move(state));
  os::MutexLock hold(&mutex_);
  auto previous = std::move(state_);
  replace(std::move(next));
  if (initialize) initialize_ = std::move(initialize);
  return previous;
}

std::shared_ptr<const std::atomic<bool>> McpSession::endsWith(
    const std::shared_ptr<const link::McpState>& session) {
  os::MutexLock hold(&mutex_);
  if (state_ != session) return std::make_shared<const std::atomic<bool>>(true);
  if (!ended_) ended_ = std::make_shared<std::atomic<bool>>(false);
  return ended_;
}

std::shared_ptr<const link::McpState> McpSession::awaitChange(
    const std::shared_ptr<const link::McpState>& seen,
    std::chrono::milliseconds patience) {
  const auto deadline = os::CondVar::Clock::now() + patience;
  os::MutexLock hold(&mutex_);
  // Stops once the state differs from `seen` or waitUntil returns false; either way the current
  // state is returned.
  while (state_ == seen && changed_.waitUntil(mutex_, deadline)) {
  }
  return state_;
}

std::shared_ptr<const std::string> McpSession::initializeMessage() const {
  os::MutexLock hold(&mutex_);
  return initialize_;
}

bool McpSession::awaitNewSession(
    const std::shared_ptr<const link::McpState>& stale,
    std::function<void(bool)> then) {
  {
    os::MutexLock hold(&mutex_);
    if (state_ == stale) {
      waiting_.push_back(std::move(then));
      // A later caller for the same stale session only queues its callback; reopening_ lets just
      // the first get true and open the session.
      if (reopening_ == stale) return false;
      reopening_ = stale;
      return true;
    }
  }
  then(true);  // a newer session is in place already
  return false;
}

void McpSession::reopened(std::optional<link::McpState> state) {
  std::vector<std::function<void(bool)>> waiting;
  {
    os::MutexLock hold(&mutex_);
    if (state) {
      replace(std::make_shared<const link::McpState>(std::move(*state)));
    }
    // Cleared even when opening failed, so a later refusal against the same stale session starts a
    // new attempt.
    reopening_ = nullptr;
    waiting.swap(waiting_);
  }
  for (auto& then : waiting) then(state.has_value());
}

McpSession::Ending McpSession::beginEnd(
    const std::shared_ptr<const link::McpState>& session,
    const std::function<void()>& then) {
  if (!session || !session->sessionID) return {};
  os::MutexLock hold(&mutex_);
  for (End& end : ends_) {
    if (end.session != session) continue;
    if (end.over) return {};
    end.waiting.push_back(then);
    return {false, true};
  }
  ends_.push_back(End{session, false, {}});
  return {true, false};
}

void McpSession::ended(const std::shared_ptr<const link::McpState>& session) {
  std::vector<std::function<void()>> waiting;
  {
    os::MutexLock hold(&mutex_);
    for (End& end : ends_) {
      if (end.session != session) continue;
      end.over = true;
      waiting.swap(end.waiting);
    }
  }
  for (auto& then : waiting) then();
}

}  // namespace tessaril::relay
