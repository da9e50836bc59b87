#include "output/channels.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "driver/context.h"

namespace tessaril::output {
namespace {

constexpr int kWidePipeBytes = 1 << 20;

}  // namespace

bool writeAll(int fd, std::string_view first, std::string_view second) {
  iovec parts[2] = {
      {const_cast<char*>(first.data()), first.size()},
      {const_cast<char*>(second.data()), second.size()},
  };
  iovec* next = parts;
  int count = second.empty() ? 1 : 2;
  while (count > 0) {
    const ssize_t wrote = ::writev(fd, next, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take a large line in pieces; go on where it stopped.
    auto left = static_cast<std::size_t>(wrote);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

void writeLine(driver::Context& ctx, std::string_view line) {
  std::lock_guard<std::mutex> hold(ctx.lock);
  // A multi-MB line crosses a 64 KB pipe in a hundred pieces, each a switch
  // between the bridge and the agent; a wider pipe takes it in a few. Only
  // bridges that see such lines pay for the wider pipe.
  if (line.size() > kWidePipeBytes / 16 && !ctx.outWidened) {
    ctx.outWidened = true;
    fcntl(ctx.outFd, F_SETPIPE_SZ, kWidePipeBytes);
  }
  writeAll(ctx.outFd, line, "\n");
}

void log(driver::Context& ctx, std::string_view message) {
  std::string text;
  text.reserve(message.size() + 16);
  text.append("tessaril-mcp: ").append(message).push_back('\n');
  writeAll(ctx.errFd, text);
}

}  // namespace tessaril::output
