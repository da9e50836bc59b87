// The tests' own pipes and sockets, made close-on-exec with calls every
// POSIX system has. Those set the flag only after the descriptor exists, so
// a child forked by another thread in between could inherit it and keep a
// pipe or a connection open after we close our end. Descriptors are
// therefore made under a shared lock that starting a child holds
// exclusively across fork() (lockForFork).
#pragma once

#include <mutex>
#include <shared_mutex>

namespace tessaril::test {

// Both ends close-on-exec and blocking; false, with errno, on failure.
bool makePipe(int ends[2]);

// An IPv4 TCP socket, close-on-exec; -1, with errno, on failure.
int makeSocket(bool nonBlocking);

// The next connection waiting on `listener`, close-on-exec and
// non-blocking; -1 with accept()'s errno (EAGAIN when none waits).
int acceptConnection(int listener);

void setNonBlocking(int fd);

// Held by whoever forks, from just before fork() until it returns in the
// parent. The child must leave by exec or _exit, never releasing it.
std::unique_lock<std::shared_mutex> lockForFork();

// A write to a pipe or socket whose reader has gone then fails with EPIPE
// instead of ending the whole test run. Done before the first test runs.
void ignoreSigpipe();

}  // namespace tessaril::test
