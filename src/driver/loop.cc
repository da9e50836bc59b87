#include "driver/loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "driver/context.h"
#include "os/streams.h"
#include "relay/end.h"
#include "relay/forward.h"
#include "text/blank.h"
#include "text/utf8.h"

namespace tessaril::driver {
namespace {

constexpr std::size_t kReadBytes = 1 << 20;
constexpr std::string_view kInitializeMarker = "\"initialize\"";

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[kReadBytes]) {}

bool LineReader::readSome() {
  if (ended_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), kReadBytes);
    if (got < 0 && errno == EINTR) continue;
    // Input that arrived non-blocking has nothing yet; it has not ended.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<json::Padded> LineReader::take() {
  const char* from = buffer_.get() + begin_;
  const std::size_t left = end_ - begin_;
  const void* lf = std::memchr(from, '\n', left);
  std::string line;
  if (lf == nullptr) {
    // A line that crosses reads is gathered here; the buffer is reused.
    partial_.append(from, left);
    begin_ = end_;
    if (!ended_ || partial_.empty()) return std::nullopt;
    line = std::move(partial_);
    partial_.clear();
  } else {
    const auto take =
        static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    if (partial_.empty()) {
      line.reserve(take + json::kPadding);
      line.assign(from, take);
    } else {
      line = std::move(partial_);
      partial_.clear();
      line.append(from, take);
    }
    begin_ += take + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  text::repairUtf8(line);
  return json::Padded(std::move(line));
}

namespace {

// Standard input, read between exchanges on the thread that carries them.
class Lines final : public link::Input {
 public:
  explicit Lines(Context& ctx, int fd)
      : ctx_(ctx), reader_(fd), resume_([&ctx](std::function<void()> step) {
          ctx.workers->submit(std::move(step));
        }) {}

  int fd() const override { return reader_.fd(); }
  void readable() override { reader_.readSome(); }

  Next advance() override {
    for (;;) {
      if (!line_) line_ = reader_.take();
      if (!line_) break;
      if (text::isBlank(line_->view())) {
        line_.reset();
        continue;
      }
      // An "initialize" goes alone, after everything before it, and what
      // follows waits for its answer, so that every later message goes out
      // with the session that answer opens.
      const bool initialize =
          line_->view().find(kInitializeMarker) != std::string::npos;
      if ((initialize || afterInitialize_) && !ctx_.pending.idle()) {
        return Next::wait;
      }
      afterInitialize_ = initialize;
      start(std::move(*line_));
      line_.reset();
    }
    if (!reader_.ended()) return Next::read;
    if (!ctx_.pending.idle()) return Next::wait;
    if (!closed_) {
      closed_ = true;
      if (close()) return Next::wait;
    }
    return Next::stop;
  }

 private:
  // Parsing and resolving take microseconds and happen here; the wait for
  // the server holds no thread, so relays run concurrently without bound.
  void start(json::Padded line) {
    ctx_.pending.enter();
    relay::forward(ctx_.parts(), std::move(line), resume_,
                   [&ctx = ctx_] { ended(ctx); });
  }

  // May run on another thread after the last relay has ended and this
  // object is gone, so it keeps to the context.
  static void ended(Context& ctx) {
    if (ctx.pending.leave()) ctx.http.wake();
  }

  // Ends the MCP session, if one was opened.
  bool close() {
    ctx_.pending.enter();
    if (relay::endSession(ctx_.parts(), [&ctx = ctx_] { ended(ctx); })) {
      return true;
    }
    ctx_.pending.leave();
    return false;
  }

  Context& ctx_;
  LineReader reader_;
  const relay::Resume resume_;
  std::optional<json::Padded> line_;  // taken, waiting for its turn
  bool afterInitialize_ = false;
  bool closed_ = false;
};

}  // namespace

int runMessageLoop(Context& ctx, int inFd) {
  const int watchable = os::watchableInput(inFd);
  Lines lines(ctx, watchable >= 0 ? watchable : inFd);
  ctx.http.serve(lines);
  return 0;
}

}  // namespace tessaril::driver
