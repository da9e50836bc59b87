#include "driver/loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "config/endpoints.h"
#include "driver/context.h"
#include "link/send.h"
#include "output/json.h"
#include "output/text.h"
#include "relay/forward.h"

namespace tessaril::driver {
namespace {

constexpr std::size_t kReadBytes = 1 << 20;
constexpr double kCloseTimeout = 2;
constexpr std::string_view kInitializeMarker = "\"initialize\"";

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[kReadBytes]) {}

bool LineReader::fill() {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), kReadBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool started = false;
  bool terminated = false;
  for (;;) {
    if (begin_ == end_ && (ended_ || !fill())) break;
    const char* from = buffer_.get() + begin_;
    const std::size_t left = end_ - begin_;
    const void* lf = std::memchr(from, '\n', left);
    const std::size_t take =
        lf == nullptr
            ? left
            : static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    if (!started) line.reserve(take + json::kPadding);
    started = true;
    line.append(from, take);
    begin_ += take;
    if (lf != nullptr) {
      ++begin_;
      terminated = true;
      break;
    }
  }
  if (!started) return std::nullopt;
  if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
  output::repairUtf8(line);
  json::pad(line);
  return line;
}

int runMessageLoop(Context& ctx, int inFd) {
  LineReader reader(inFd);
  const relay::Resume resume = [&ctx](std::function<void()> step) {
    ctx.workers->submit(std::move(step));
  };
  while (auto line = reader.next()) {
    if (output::isBlank(*line)) continue;
    // An "initialize" goes alone, after everything before it, so that every
    // later message goes out with the session its answer opens.
    if (line->find(kInitializeMarker) != std::string::npos) {
      ctx.pending.wait();
      relay::forward(ctx, std::move(*line));
      continue;
    }
    // Parsing and resolving take microseconds and happen here; the wait for
    // the server holds no thread, so relays run concurrently without bound.
    ctx.pending.enter();
    relay::forwardAsync(ctx, std::move(*line), resume,
                        [&ctx] { ctx.pending.leave(); });
  }
  ctx.pending.wait();
  // No relay runs any more, so the session is read without the lock.
  if (!ctx.sessionID) return 0;
  auto resolved = config::endpoints(ctx.environment, ctx.configPath);
  if (auto* endpoint = std::get_if<config::Endpoint>(&resolved)) {
    link::send(ctx, "DELETE", std::nullopt, *endpoint, kCloseTimeout);
  }
  return 0;
}

}  // namespace tessaril::driver
