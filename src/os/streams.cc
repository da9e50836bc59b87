#include "os/streams.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "os/system.h"

namespace tessaril::os {
namespace {

// What one call may write to a pipe without waiting: a pipe that polls
// writable has room for PIPE_BUF bytes (512 on macOS, 4096 on Linux), and a
// write of up to that many is never split. More rounds than this are left
// to a thread that may wait.
constexpr std::size_t kPipeRoundsBytes = 64 * 1024;
constexpr std::size_t kPumpBytes = 64 * 1024;

// Up to two pieces of one write, and how far they have gone out.
struct Pieces {
  iovec parts[2];
  iovec* next = parts;
  int count;

  Pieces(std::string_view first, std::string_view second)
      : parts{{const_cast<char*>(first.data()), first.size()},
              {const_cast<char*>(second.data()), second.size()}},
        count(second.empty() ? 1 : 2) {
    if (first.empty() && count == 2) {
      ++next;
      --count;
    }
  }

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

  // The next `most` bytes at most, as the pieces to hand to a write.
  int limited(std::size_t most, iovec out[2]) const {
    int n = 0;
    for (int i = 0; i < count && most > 0; ++i, ++n) {
      out[n] = next[i];
      out[n].iov_len = std::min(out[n].iov_len, most);
      most -= out[n].iov_len;
    }
    return n;
  }
};

bool wouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits a while for room to write; a device poll cannot watch (a terminal
// on macOS) is tried again a moment later.
void waitForRoom(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 1000) == 1 && (ready.revents & POLLNVAL) == 0) return;
  ::poll(nullptr, 0, 5);
}

std::size_t writePipeNow(int fd, Pieces& pieces, PipeRoom& room) {
  std::size_t total = 0;
  while (pieces.count > 0 && total < kPipeRoundsBytes) {
    if (room.bytes == 0) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) != 1) break;
      if (ready.revents & (POLLERR | POLLNVAL)) return SIZE_MAX;
      if ((ready.revents & POLLOUT) == 0) break;
      room.bytes = PIPE_BUF;
    }
    iovec part[2];
    const int n = pieces.limited(room.bytes, part);
    const ssize_t wrote = ::writev(fd, part, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (wouldWait(errno)) {
        room.bytes = 0;
        break;
      }
      return SIZE_MAX;
    }
    total += static_cast<std::size_t>(wrote);
    room.bytes -= std::min(room.bytes, static_cast<std::size_t>(wrote));
    pieces.advance(static_cast<std::size_t>(wrote));
  }
  return total;
}

std::size_t writeSocketNow(int fd, Pieces& pieces) {
  std::size_t total = 0;
  while (pieces.count > 0) {
    msghdr message{};
    message.msg_iov = pieces.next;
    message.msg_iovlen = pieces.count;
    const ssize_t wrote = ::sendmsg(fd, &message, MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (wouldWait(errno)) break;
      // Not a socket after all, or the reader went away.
      return errno == ENOTSOCK ? total : SIZE_MAX;
    }
    total += static_cast<std::size_t>(wrote);
    pieces.advance(static_cast<std::size_t>(wrote));
  }
  return total;
}

void pump(int from, int to) {
  std::unique_ptr<char[]> buffer(new char[kPumpBytes]);
  for (;;) {
    const ssize_t got = ::read(from, buffer.get(), kPumpBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && wouldWait(errno)) {
      pollfd ready{from, POLLIN, 0};
      if (::poll(&ready, 1, 1000) != 1 || (ready.revents & POLLNVAL)) {
        ::poll(nullptr, 0, 5);
      }
      continue;
    }
    if (got <= 0) break;
    if (!writeAll(to, std::string_view(buffer.get(),
                                       static_cast<std::size_t>(got)))) {
      break;
    }
  }
  ::close(to);
}

}  // namespace

Stream classify(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Stream::other;
  if (S_ISFIFO(info.st_mode)) return Stream::pipe;
  if (S_ISSOCK(info.st_mode)) return Stream::socket;
  if (S_ISREG(info.st_mode)) return Stream::file;
  return Stream::other;
}

bool samePipe(int a, int b) {
  struct stat one {
  }, other{};
  return ::fstat(a, &one) == 0 && ::fstat(b, &other) == 0 &&
         S_ISFIFO(one.st_mode) && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

std::size_t writeNow(int fd, Stream kind, std::string_view first,
                     std::string_view second, PipeRoom* room) {
  const std::size_t size = first.size() + second.size();
  Pieces pieces(first, second);
  std::size_t wrote = 0;
  switch (kind) {
    case Stream::pipe:
      if (room == nullptr) return 0;
      wrote = writePipeNow(fd, pieces, *room);
      break;
    case Stream::socket:
      wrote = writeSocketNow(fd, pieces);
      break;
    case Stream::file:
      wrote = writeAll(fd, first, second) ? size : SIZE_MAX;
      break;
    case Stream::other:
      return 0;
  }
  return std::min(wrote, size);
}

bool writeAll(int fd, std::string_view first, std::string_view second) {
  Pieces pieces(first, second);
  while (pieces.count > 0) {
    const ssize_t wrote = ::writev(fd, pieces.next, pieces.count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (!wouldWait(errno)) return false;
      waitForRoom(fd);
      continue;
    }
    pieces.advance(static_cast<std::size_t>(wrote));
  }
  return true;
}

int watchableInput(int fd) {
  const Stream kind = classify(fd);
  if (kind != Stream::other) return fd;
  int ends[2];
  if (!makePipe(ends, /*nonBlocking=*/false)) return -1;
  try {
    std::thread(pump, fd, ends[1]).detach();
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  return ends[0];
}

}  // namespace tessaril::os
