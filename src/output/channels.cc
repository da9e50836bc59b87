#include "output/channels.h"

#include <algorithm>
#include <thread>

#include "os/mutex.h"
#include "os/streams.h"
#include "text/oneline.h"

namespace tessaril::output {
namespace {

// How long the end of a run waits for a standard error that is not read.
constexpr std::chrono::milliseconds kDiagnosticsPatience{1000};

// Diagnostics waiting for a standard error that is read slowly, or not at
// all; past this, further ones are dropped.
constexpr std::size_t kDiagnosticsBacklog = 1 << 20;

}  // namespace

struct Channel::State {
  State(int fd, std::size_t bound, std::string dropNote)
      : fd(fd),
        kind(os::classify(fd)),
        bound(bound),
        dropNote(std::move(dropNote)) {}

  const int fd;
  const os::Stream kind;
  const std::size_t bound;
  const std::string dropNote;

  os::Mutex mutex;
  os::CondVar work;  // for the writer thread
  os::CondVar idle;  // for drain
  // In order, behind what is being written.
  std::string backlog GUARDED_BY(mutex);
  os::PipeRoom room GUARDED_BY(mutex);  // the one writer of the moment's
  // A caller or the writer thread writes now; only the one that set it
  // touches the descriptor.
  bool writing GUARDED_BY(mutex) = false;
  bool started GUARDED_BY(mutex) = false;  // the writer thread runs
  bool closing GUARDED_BY(mutex) = false;
  std::size_t dropped GUARDED_BY(mutex) = 0;

  // Flow control (holdAbove): what waits for the reader besides the
  // backlog, and whether that is too much.
  std::size_t holdBound GUARDED_BY(mutex) = 0;  // 0: no flow control
  std::function<void()> drained GUARDED_BY(mutex);
  // Taken from the backlog by the writer.
  std::size_t beingWritten GUARDED_BY(mutex) = 0;
  // Announced, not handed over yet.
  std::size_t expected GUARDED_BY(mutex) = 0;
  // What `full` says, read without an atomic.
  bool holding GUARDED_BY(mutex) = false;
  std::atomic<bool> full{false};  // read by anyone, without the lock

  bool settled() const REQUIRES(mutex) { return !writing && backlog.empty(); }

  void enqueue(std::string_view first, std::string_view second)
      REQUIRES(mutex) {
    const std::size_t size = first.size() + second.size();
    if (bound != 0 && backlog.size() + size > bound) {
      ++dropped;
      return;
    }
    backlog.append(first).append(second);
  }

  // After every change of what waits, with the lock held. Between the
  // bound and half of it nothing changes, so that a reader that takes a
  // little at a time does not hold and release the streams at every line.
  void flow() REQUIRES(mutex) {
    if (holdBound == 0) return;
    const std::size_t waiting = backlog.size() + beingWritten + expected;
    if (!holding && waiting > holdBound) {
      holding = true;
      full.store(true, std::memory_order_release);
    } else if (holding && waiting <= holdBound / 2) {
      holding = false;
      full.store(false, std::memory_order_release);
      if (drained) drained();
    }
  }

  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    os::MutexLock hold(&s.mutex);
    for (;;) {
      while (s.writing || (!s.closing && s.backlog.empty())) {
        s.work.wait(s.mutex);
      }
      if (s.backlog.empty()) return;  // closing, with everything written
      s.writing = true;
      std::string pending;
      pending.swap(s.backlog);
      s.beingWritten = pending.size();
      s.room.bytes = 0;  // what it writes takes up what room there was
      hold.unlock();
      os::writeAll(s.fd, pending);  // when the reader has gone, it is lost
      hold.lock();
      s.beingWritten = 0;
      if (s.dropped != 0 && s.backlog.empty()) {
        s.dropped = 0;
        s.backlog = s.dropNote;
      }
      s.writing = false;
      s.flow();
      s.idle.signalAll();
    }
  }

  // When the backlog has lines and nobody writes. May let go of the lock
  // for a while, and holds it again when it returns.
  void handOver(const std::shared_ptr<State>& self) REQUIRES(mutex) {
    if (started) {
      work.signal();
      return;
    }
    try {
      std::thread(run, self).detach();
      started = true;
    } catch (...) {
      // Without a thread of its own, the channel waits here rather than
      // lose a line.
      writing = true;
      room.bytes = 0;
      while (!backlog.empty()) {
        std::string pending;
        pending.swap(backlog);
        beingWritten = pending.size();
        mutex.unlock();
        os::writeAll(fd, pending);
        mutex.lock();
        beingWritten = 0;
        flow();
      }
      writing = false;
      idle.signalAll();
    }
  }
};

Channel::Channel(int fd, std::size_t bound, std::string dropNote,
                 Channel* sameAs)
    : state_(std::make_shared<State>(fd, bound, std::move(dropNote))),
      sameAs_(sameAs) {}

Channel::~Channel() {
  os::MutexLock hold(&state_->mutex);
  state_->closing = true;
  state_->work.signal();
}

void Channel::write(std::string_view first, std::string_view second,
                    bool mayWait) {
  if (sameAs_ != nullptr) {
    sameAs_->write(first, second, mayWait);
    return;
  }
  State& s = *state_;
  os::MutexLock hold(&s.mutex);
  if (s.writing || !s.backlog.empty() ||
      (s.kind == os::Stream::other && !mayWait)) {
    // Behind what is under way, in order.
    s.enqueue(first, second);
    s.flow();
    if (!s.writing && !s.backlog.empty()) s.handOver(state_);
    return;
  }
  s.writing = true;
  if (mayWait) s.room.bytes = 0;
  std::string pending;  // what other callers left while this one wrote
  for (;;) {
    const std::size_t size = first.size() + second.size();
    // A large piece that waits for the reader counts while it is written.
    s.beingWritten = size;
    if (mayWait) s.flow();
    hold.unlock();
    const std::size_t wrote =
        mayWait ? (os::writeAll(s.fd, first, second), size)
                : os::writeNow(s.fd, s.kind, first, second, &s.room);
    hold.lock();
    s.beingWritten = 0;
    if (wrote < size) {
      // The rest goes first, before lines that came meanwhile; it is never
      // dropped, or a line would be cut.
      std::string rest;
      if (wrote < first.size()) {
        rest.append(first.substr(wrote)).append(second);
      } else {
        rest.append(second.substr(wrote - first.size()));
      }
      s.backlog.insert(0, rest);
      break;
    }
    if (s.backlog.empty()) break;
    pending.swap(s.backlog);
    s.backlog.clear();
    first = pending;
    second = {};
  }
  s.writing = false;
  s.flow();
  if (!s.backlog.empty()) {
    s.handOver(state_);
  } else {
    s.idle.signalAll();
  }
}

bool Channel::drain(std::optional<std::chrono::milliseconds> timeout) {
  if (sameAs_ != nullptr) return sameAs_->drain(timeout);
  State& s = *state_;
  const auto deadline = timeout ? os::CondVar::Clock::now() + *timeout
                                : os::CondVar::Clock::time_point::max();
  os::MutexLock hold(&s.mutex);
  while (!s.settled()) {
    if (!timeout) {
      s.idle.wait(s.mutex);
    } else if (!s.idle.waitUntil(s.mutex, deadline)) {
      return s.settled();
    }
  }
  return true;
}

void Channel::holdAbove(std::size_t bound, std::function<void()> drained) {
  State& s = *state_;
  os::MutexLock hold(&s.mutex);
  s.holdBound = bound;
  s.drained = bound != 0 ? std::move(drained) : nullptr;
  if (bound == 0) {
    s.holding = false;
    s.full.store(false, std::memory_order_release);
  }
}

const std::atomic<bool>& Channel::full() const {
  if (sameAs_ != nullptr) return sameAs_->full();
  return state_->full;
}

void Channel::expect(std::size_t bytes) {
  if (sameAs_ != nullptr) return sameAs_->expect(bytes);
  State& s = *state_;
  os::MutexLock hold(&s.mutex);
  s.expected += bytes;
  s.flow();
}

void Channel::arrived(std::size_t bytes) {
  if (sameAs_ != nullptr) return sameAs_->arrived(bytes);
  State& s = *state_;
  os::MutexLock hold(&s.mutex);
  s.expected -= std::min(bytes, s.expected);
  s.flow();
}

Channels::Channels(int outFd, int errFd)
    : out(outFd),
      err(errFd, kDiagnosticsBacklog,
          "tessaril-mcp: some diagnostics were dropped: standard error was "
          "not being read\n",
          os::samePipe(outFd, errFd) ? &out : nullptr) {}

void writeLine(Channels& channels, std::string_view line, bool mayWait) {
  channels.out.write(line, "\n", mayWait);
}

void log(Channels& channels, std::string_view message) {
  // What a diagnostic quotes (an error page, a URL from a file) must not
  // start a line of its own or act on the terminal.
  const std::string shown = text::oneLine(message);
  std::string line;
  line.reserve(shown.size() + 16);
  line.append("tessaril-mcp: ").append(shown).push_back('\n');
  channels.err.write(line);
}

void drain(Channels& channels,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::milliseconds;
  const auto left = [&deadline] {
    const auto now = std::chrono::steady_clock::now();
    return std::chrono::ceil<milliseconds>(std::max(*deadline, now) - now);
  };
  if (!deadline) {
    channels.out.drain();
    channels.err.drain(kDiagnosticsPatience);
    return;
  }
  channels.out.drain(left());
  channels.err.drain(std::min(left(), kDiagnosticsPatience));
}

}  // namespace tessaril::output
