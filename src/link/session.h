// The HTTP client: the project's only door to libcurl. One Session serves
// the whole process: it keeps connections alive and reuses them, carries any
// number of exchanges at once on a few loop threads of its own (and on the
// serving thread, which runs passes of a loop between its own work; see
// `serveHere`), never uses a proxy, never follows a redirect, never sends a
// request twice, and keeps nothing on disk. It holds no more connections
// than the descriptor limit leaves room for; exchanges beyond that wait for
// a free one.
// Thread-safe: any thread may start exchanges at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/header_lines.h"
#include "link/reply.h"
#include "link/request.h"

namespace tessaril::link {

class Loop;
class LoopThread;

class Session {
 public:
  // `pauseStreams`, for back-pressure: while it is true, answers that are
  // event streams are not read on (their bytes wait in the socket, and the
  // server waits for room in it); `resumePaused` says when to look at it
  // again. None: streams are read as fast as they come. Must outlive the
  // session.
  explicit Session(const std::atomic<bool>* pauseStreams = nullptr);
  ~Session();  // ends exchanges still running; each reports a problem
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts one exchange and returns at once. `done` runs exactly once, on
  // the session's thread, when the exchange has ended; it must not block.
  void start(Request request, Done done);

  // Blocks the caller until the exchange has ended. Must not be called from
  // a `done` handler.
  Reply exchange(Request request);

  // The calling thread serves the session while this lives: between its
  // own work it runs passes of the serving loop, so that an exchange it
  // starts is sent, answered and handed to its `done` on this thread,
  // without a hand-over in between. One thread at a time.
  class Serving {
   public:
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // One pass: carries exchanges until `fd` (none when negative) can be
    // read once without blocking, an exchange has ended, or `wake` was
    // called; true in the first case. A thread that has just been woken,
    // or whose exchange has ended, should look at its own work before the
    // next pass.
    bool pass(int fd);

   private:
    friend class Session;
    explicit Serving(Session& session);
    Session& session_;
    // The serving loop could be opened; without it, the thread still reads
    // its input to the end, and its exchanges go to the loop threads.
    bool hasLoop_;
  };
  Serving serveHere();

  // Any thread: ends the serving thread's current pass soon.
  void wake();

  HeaderCache& headerCache() { return headers_; }

  // Any thread: the event streams paused are looked at again soon, and go
  // on unless `pauseStreams` still says otherwise. Never waits.
  void resumePaused();

 private:
  // `here`: the exchange may run on the serving thread, if this is it.
  void dispatch(Request request, Done done, bool here);
  bool onServingThread() const {
    return servingThread_.load(std::memory_order_relaxed) ==
           std::this_thread::get_id();
  }
  void shareConnections();

  const std::atomic<bool>* const pauseStreams_;
  std::once_flag shared_;
  const std::unique_ptr<Loop> servingLoop_;
  std::vector<std::unique_ptr<LoopThread>> loopThreads_;
  // Loop threads that take exchanges, the first of loopThreads_; set once
  // under shared_.
  std::size_t sharing_ = 0;
  // Counts up with each exchange handed to a loop thread: the one it tries
  // first, so that a burst spreads over them.
  std::atomic<std::size_t> roundRobin_{0};
  // The thread that serves the session and runs servingLoop_; none when no
  // thread serves it.
  std::atomic<std::thread::id> servingThread_{};
  HeaderCache headers_;
};

}  // namespace tessaril::link
