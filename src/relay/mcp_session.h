// The MCP session the server opened in answer to "initialize": learnt by
// the relay of that answer, carried by every later request, opened anew
// when the server has forgotten it, and ended with one DELETE, whatever
// ends the run. Thread-safe; its lock guards nothing else and is never held
// while anything else runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/send.h"
#include "os/mutex.h"

namespace tessaril::relay {

class McpSession {
 public:
  McpSession() : state_(std::make_shared<const link::McpState>()) {}

  std::shared_ptr<const link::McpState> current() const EXCLUDES(mutex_);

  // Both values change together, so that no request carries a session id
  // with the protocol version of another session. `initialize`: the
  // agent's own message that opened it, kept to open a new one. Gives the
  // session it replaces.
  std::shared_ptr<const link::McpState> learn(
      link::McpState state,
      std::shared_ptr<const std::string> initialize = nullptr) EXCLUDES(mutex_);
  std::shared_ptr<const std::string> initializeMessage() const EXCLUDES(mutex_);

  // A request was refused because the server forgot session `stale`.
  // `then(opened)` runs once a new session is open (true) or cannot be
  // (false): at once when a newer session is in place already, or when
  // the one being opened for `stale` is ready. True when the caller is the
  // first to find `stale` gone, and must open the new one and call
  // reopened.
  bool awaitNewSession(const std::shared_ptr<const link::McpState>& stale,
                       std::function<void(bool)> then) EXCLUDES(mutex_);
  // Ends the opening started by awaitNewSession: with the new session's
  // values when it opened.
  void reopened(std::optional<link::McpState> state) EXCLUDES(mutex_);

  // Runs `start` the first time it is called, never again: the server's
  // stream is followed from the first session on, by one thread.
  void onFirstSession(const std::function<void()>& start) {
    std::call_once(firstSession_, start);
  }

  // The one DELETE a session gets: the end of input and a signal may both
  // ask for it, within milliseconds. The first caller for `session` gets
  // `claimed`, sends the DELETE and calls ended(session) once it is over;
  // a caller while it is under way gets `underWay`, and `then` runs once
  // it is over; a caller after that, or for a session that has no id,
  // gets neither.
  struct Ending {
    bool claimed = false;
    bool underWay = false;
  };
  Ending beginEnd(const std::shared_ptr<const link::McpState>& session,
                  const std::function<void()>& then) EXCLUDES(mutex_);
  void ended(const std::shared_ptr<const link::McpState>& session)
      EXCLUDES(mutex_);

  // Waits until the session is another than `seen`, or `patience` has
  // passed; gives the session then.
  std::shared_ptr<const link::McpState> awaitChange(
      const std::shared_ptr<const link::McpState>& seen,
      std::chrono::milliseconds patience) EXCLUDES(mutex_);

  // A flag that turns true once `session` is no longer the current one (at
  // once if it is not), for an exchange that ends with its session.
  std::shared_ptr<const std::atomic<bool>> endsWith(
      const std::shared_ptr<const link::McpState>& session) EXCLUDES(mutex_);

 private:
  // Makes `next` the current session.
  void replace(std::shared_ptr<const link::McpState> next) REQUIRES(mutex_);

  mutable os::Mutex mutex_;
  os::CondVar changed_;  // the current session was replaced
  std::once_flag firstSession_;
  std::shared_ptr<const link::McpState> state_ GUARDED_BY(mutex_);
  std::shared_ptr<const std::string> initialize_ GUARDED_BY(mutex_);
  // The stale session a new one is being opened for.
  std::shared_ptr<const link::McpState> reopening_ GUARDED_BY(mutex_);
  std::vector<std::function<void(bool)>> waiting_ GUARDED_BY(mutex_);
  // Sessions whose DELETE went out: one, or a few when sessions were
  // opened anew.
  struct End {
    std::shared_ptr<const link::McpState> session;
    bool over = false;
    std::vector<std::function<void()>> waiting;
  };
  std::vector<End> ends_ GUARDED_BY(mutex_);
  std::shared_ptr<std::atomic<bool>> ended_ GUARDED_BY(mutex_);  // endsWith
};

}  // namespace tessaril::relay
