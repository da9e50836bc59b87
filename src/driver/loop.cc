#include "driver/loop.h"

#include <optional>
#include <string_view>
#include <utility>

#include "driver/context.h"
#include "driver/line_reader.h"
#include "os/streams.h"
#include "relay/end.h"
#include "relay/forward.h"
#include "text/blank.h"

namespace tessaril::driver {
namespace {

// Standard input, read between exchanges on the thread that carries them.
class Lines {
 public:
  // What the loop waits for before it advances again.
  enum class Awaits {
    input,    // standard input to be read
    relays,   // relays to end
    nothing,  // input ended, every relay and the session's end are over
  };

  explicit Lines(Context& ctx, int fd)
      : ctx_(ctx), reader_(fd), offload_([&ctx](relay::Work work) {
          ctx.workers->submit(std::move(work));
        }) {}

  int fd() const { return reader_.fd(); }
  void readable() { reader_.readSome(); }

  // Starts every relay it can now, then says what it waits for.
  Awaits advance() {
    for (;;) {
      if (!line_) {
        auto line = reader_.take();
        if (!line) break;
        if (text::isBlank(line->view())) continue;
        line_ = relay::read(std::move(*line), parser_);
      }
      // An "initialize" goes alone, after everything before it, and what
      // follows waits for its answer, so that every later message goes out
      // with the session that answer opens.
      const bool initialize = line_->opensSession();
      if ((initialize || afterInitialize_) && !ctx_.pending.idle()) {
        return Awaits::relays;
      }
      afterInitialize_ = initialize;
      start(std::move(*line_));
      line_.reset();
    }
    if (!reader_.ended()) return Awaits::input;
    if (!inputEnded_) {
      inputEnded_ = true;
      ctx_.inFlight.inputEnded();
    }
    if (!ctx_.pending.idle()) return Awaits::relays;
    if (!closed_) {
      closed_ = true;
      if (close()) return Awaits::relays;
    }
    return Awaits::nothing;
  }

 private:
  // Parsing and resolving take microseconds and happen here; the wait for
  // the server holds no thread, so relays run concurrently without bound.
  void start(relay::Incoming line) {
    ctx_.pending.enter();
    relay::forward(ctx_.parts(), std::move(line), parser_, offload_,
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
    if (relay::endSession(ctx_.parts(), parser_,
                          [&ctx = ctx_] { ended(ctx); })) {
      return true;
    }
    ctx_.pending.leave();
    return false;
  }

  Context& ctx_;
  LineReader reader_;
  json::Parser parser_;  // for the lines, and the configuration
  const relay::Offload offload_;
  std::optional<relay::Incoming> line_;  // taken, waiting for its turn
  bool afterInitialize_ = false;
  bool inputEnded_ = false;
  bool closed_ = false;
};

}  // namespace

int runMessageLoop(Context& ctx, int inFd) {
  const int watchable = os::watchableInput(inFd);
  Lines lines(ctx, watchable >= 0 ? watchable : inFd);
  // This thread carries the exchanges it starts, in passes of the HTTP
  // session's loop between reads.
  auto serving = ctx.http.serveHere();
  for (;;) {
    const Lines::Awaits awaits = lines.advance();
    if (awaits == Lines::Awaits::nothing) break;
    const bool read = awaits == Lines::Awaits::input;
    if (serving.pass(read ? lines.fd() : -1)) lines.readable();
  }
  return 0;
}

}  // namespace tessaril::driver
