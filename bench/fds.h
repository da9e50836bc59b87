// Close-on-exec and non-blocking descriptors for the benchmark, made with
// calls every POSIX system has (Linux's pipe2, accept4 and SOCK_* flags are
// not on macOS). The flags are set after the descriptor exists; that leaks
// nothing here, since only the main thread starts a process, and none
// starts while the benchmark's own threads make descriptors.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaril::bench {

inline void setCloseOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

inline void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Makes a descriptor just made close-on-exec and non-blocking; it has no
// other flags to keep, so one call sets each. Passes -1 through.
inline int setUpNew(int fd) {
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  return fd;
}

// An IPv4 TCP socket, close-on-exec and non-blocking; -1 on failure.
inline int makeSocket() { return setUpNew(::socket(AF_INET, SOCK_STREAM, 0)); }

// The next connection waiting on `listener`, close-on-exec and
// non-blocking; -1 with accept()'s errno (EAGAIN when none waits).
inline int acceptConnection(int listener) {
  return setUpNew(::accept(listener, nullptr, nullptr));
}

// Both ends close-on-exec and blocking; false, with errno, on failure.
inline bool makePipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  setCloseOnExec(ends[0]);
  setCloseOnExec(ends[1]);
  return true;
}

}  // namespace tessaril::bench
