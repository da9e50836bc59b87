#include "output/channels.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "driver/context.h"

namespace tessaril::output {
namespace {

constexpr int kWidePipeBytes = 1 << 20;

// Up to two pieces of one write, and how far they have gone out.
struct Pieces {
  iovec parts[2];
  iovec* next = parts;
  int count;

  Pieces(std::string_view first, std::string_view second)
      : parts{{const_cast<char*>(first.data()), first.size()},
              {const_cast<char*>(second.data()), second.size()}},
        count(second.empty() ? 1 : 2) {}

  // A pipe may take a large line in pieces; go on where it stopped.
  void advance(std::size_t wrote) {
    while (count > 0 && wrote >= next->iov_len) {
      wrote -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + wrote;
      next->iov_len -= wrote;
    }
  }
};

// Writes as much as `fd` takes without waiting and says how much that was.
std::size_t writeNow(int fd, std::string_view first, std::string_view second) {
  const std::size_t size = first.size() + second.size();
  Pieces pieces(first, second);
  std::size_t total = 0;
  while (pieces.count > 0) {
    const ssize_t wrote =
        ::pwritev2(fd, pieces.next, pieces.count, -1, RWF_NOWAIT);
    if (wrote >= 0) {
      total += static_cast<std::size_t>(wrote);
      pieces.advance(static_cast<std::size_t>(wrote));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return total;
    if (total > 0 ||
        (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) {
      // The reader went away: the rest is lost, as with a blocking write.
      return size;
    }
    // Where the descriptor cannot be written that way (a terminal, or a
    // pipe on an older kernel), a short line is written when poll says it
    // fits; a pipe with room for any write takes one of PIPE_BUF at once.
    pollfd ready{fd, POLLOUT, 0};
    if (size > PIPE_BUF || ::poll(&ready, 1, 0) != 1) return 0;
    writeAll(fd, first, second);
    return size;
  }
  return total;
}

// Writes what other threads left while this one wrote, then gives up the
// channel. Called with the lock held, through `hold`.
void writeBacklog(driver::Context& ctx, std::unique_lock<std::mutex>& hold,
                  int fd, driver::Backlog& backlog) {
  while (!backlog.bytes.empty()) {
    std::string bytes;
    bytes.swap(backlog.bytes);
    hold.unlock();
    writeAll(fd, bytes);
    hold.lock();
  }
  backlog.writing = false;
  ctx.drained.notify_all();
}

// Called with the lock held, through `hold`, which it releases while it
// writes, so that a reader that has fallen behind holds up the writing
// thread alone: the others leave their lines behind its own and go on.
void put(driver::Context& ctx, std::unique_lock<std::mutex>& hold, int fd,
         driver::Backlog& backlog, std::string_view first,
         std::string_view second) {
  if (backlog.writing) {
    backlog.bytes.append(first).append(second);
    return;
  }
  backlog.writing = true;
  // The thread that reads standard input must never wait for the reader of
  // its output: what the channel cannot take now goes to a worker.
  if (ctx.workers && ctx.session.servingHere()) {
    const std::size_t wrote = writeNow(fd, first, second);
    if (wrote == first.size() + second.size()) {
      backlog.writing = false;
      return;
    }
    if (wrote < first.size()) {
      backlog.bytes.append(first.substr(wrote)).append(second);
    } else {
      backlog.bytes.append(second.substr(wrote - first.size()));
    }
    hold.unlock();
    ctx.workers->submit([&ctx, fd, &backlog] {
      std::unique_lock<std::mutex> again(ctx.lock);
      writeBacklog(ctx, again, fd, backlog);
    });
    return;
  }
  hold.unlock();
  writeAll(fd, first, second);
  hold.lock();
  writeBacklog(ctx, hold, fd, backlog);
}

}  // namespace

bool writeAll(int fd, std::string_view first, std::string_view second) {
  Pieces pieces(first, second);
  while (pieces.count > 0) {
    const ssize_t wrote = ::writev(fd, pieces.next, pieces.count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pieces.advance(static_cast<std::size_t>(wrote));
  }
  return true;
}

void writeLine(driver::Context& ctx, std::string_view line) {
  std::unique_lock<std::mutex> hold(ctx.lock);
  // A multi-MB line crosses a 64 KB pipe in a hundred pieces, each a switch
  // between the bridge and the agent; a wider pipe takes it in a few. Only
  // bridges that see such lines pay for the wider pipe.
  if (line.size() > kWidePipeBytes / 16 && !ctx.outWidened) {
    ctx.outWidened = true;
    fcntl(ctx.outFd, F_SETPIPE_SZ, kWidePipeBytes);
  }
  put(ctx, hold, ctx.outFd, ctx.outBacklog, line, "\n");
}

void log(driver::Context& ctx, std::string_view message) {
  std::string text;
  text.reserve(message.size() + 16);
  text.append("tessaril-mcp: ").append(message).push_back('\n');
  std::unique_lock<std::mutex> hold(ctx.lock);
  put(ctx, hold, ctx.errFd, ctx.errBacklog, text, {});
}

void drain(driver::Context& ctx) {
  std::unique_lock<std::mutex> hold(ctx.lock);
  ctx.drained.wait(hold, [&ctx] {
    return !ctx.outBacklog.writing && !ctx.errBacklog.writing;
  });
}

}  // namespace tessaril::output
