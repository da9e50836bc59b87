#include "support/fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessaril::test {
namespace {

std::shared_mutex& forkLock() {
  static std::shared_mutex lock;
  return lock;
}

void setCloseOnExec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Registered at start-up, so that no test depends on another having
// started a child (which ignores SIGPIPE too) before it writes.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ignoreSigpipe(); }
};

[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace

bool makePipe(int ends[2]) {
  std::shared_lock making(forkLock());
  if (pipe(ends) != 0) return false;
  setCloseOnExec(ends[0]);
  setCloseOnExec(ends[1]);
  return true;
}

int makeSocket(bool nonBlocking) {
  std::shared_lock making(forkLock());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  setCloseOnExec(fd);
  if (nonBlocking) setNonBlocking(fd);
  return fd;
}

int acceptConnection(int listener) {
  std::shared_lock making(forkLock());
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) {
    const int error = errno;  // Releasing the lock must not change it.
    making.unlock();
    errno = error;
    return -1;
  }
  setCloseOnExec(fd);
  // Some systems pass the listener's O_NONBLOCK on, others don't.
  setNonBlocking(fd);
  return fd;
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::unique_lock<std::shared_mutex> lockForFork() {
  return std::unique_lock(forkLock());
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace tessaril::test
