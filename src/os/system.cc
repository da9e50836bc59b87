#include "os/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessaril::os {
namespace {

// Where the hard limit says "no limit", try this many first.
constexpr rlim_t kMostDescriptors = 1 << 20;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    // The lowest free number is `fd` itself, since those below are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

bool closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

bool makePipe(int ends[2], bool nonBlocking) {
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    closeOnExec(ends[i]);
    if (nonBlocking) {
      ::fcntl(ends[i], F_SETFL, ::fcntl(ends[i], F_GETFL) | O_NONBLOCK);
    }
  }
  return true;
}

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  rlim_t want = limit.rlim_max;
  if (want == RLIM_INFINITY || want > kMostDescriptors) want = kMostDescriptors;
  while (want > limit.rlim_cur) {
    rlimit next = limit;
    next.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) {
      limit.rlim_cur = want;
      break;
    }
    want /= 2;
  }
  return descriptorLimit();
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur == RLIM_INFINITY) return kMostDescriptors;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t lowestFreeDescriptor() {
  const int fd = ::dup(0);
  if (fd < 0) return 3;
  ::close(fd);
  return static_cast<std::size_t>(fd);
}

void keepLargeBuffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Thousands of exchanges starting at once grow each thread's heap in
  // small steps, a system call each; grow it in large ones.
  mallopt(M_TOP_PAD, 16 << 20);
#endif
}

int openSocket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  // One system call where the flag exists; the same result otherwise.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd >= 0) closeOnExec(fd);
  return fd;
#endif
}

}  // namespace tessaril::os
