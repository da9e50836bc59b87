/*
 * Every function here rebuilds the same three-signal set from terminationSignals, so blocking,
 * unblocking, peeking and waiting all act on one set; pthread_sigmask changes only the calling
 * thread's mask.
 */
#include "os/signals.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace tessaril::os {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int pendingTerminationSignal() {
  sigset_t pending;
  sigemptyset(&pending);
  // A failing sigpending is reported as nothing pending.
  if (sigpending(&pending) != 0) return 0;
  // In the order the system hands them over: the lowest number first.
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    if (sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

int awaitTerminationSignal() {
  const sigset_t set = terminationSignals();
  // A nonzero result from sigwait is never returned; the loop waits again until a signal is taken.
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) return signal;
  }
}

}  // namespace tessaril::os
