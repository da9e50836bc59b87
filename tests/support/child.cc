/*
 * Starts the program under test as a child process wired to three pipes, and collects what it
 * writes. `spawn` builds every argument and environment string before forking, and forks under the
 * exclusive fork lock so that no other thread's new descriptor leaks into the child. `run` drives
 * a whole run from one thread with a poll loop that feeds stdin and drains stdout and stderr until
 * the deadline, then reaps the child. `Child` keeps its state in a heap-held `ChildState` shared
 * with a reader thread that fills the output buffers under a mutex; `readLine` consumes from those
 * buffers, and `wait` ends the run and stops the thread.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fds.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;

// The size of each read call; separately, `run` writes at most 1 MiB of input per poll round.
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteSize = 1024 * 1024;

// Resets to -1, so a second call does nothing and the `>= 0` checks elsewhere see the descriptor
// as closed.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Rounds up, so 0.3 ms left becomes 1 rather than 0. A passed deadline gives 0, which `run` treats
// as a time-out, and the cap keeps the value within poll's int.
int millisecondsUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Appends what the pipe holds now; false once it reached end of file.
bool drain(int fd, std::string& into) {
  // On the heap, so 64 KiB does not sit on the reader thread's stack.
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  while (true) {
    ssize_t n = read(fd, buffer.get(), kReadSize);
    // 0 is end of file and returns false. EAGAIN means the pipe is empty for now and EINTR means
    // try again, so both return true. Any other error returns false, and the caller then closes
    // the descriptor.
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    into.append(buffer.get(), n);
  }
}

// How a child ended: RunResult's status and signal.
struct Ended {
  int status = -1;
  int signal = 0;
};

Ended ended(int raw) {
  if (WIFEXITED(raw)) return {WEXITSTATUS(raw), 0};
  // The shell's convention: SIGKILL (9) gives status 137 and signal 9.
  if (WIFSIGNALED(raw)) return {128 + WTERMSIG(raw), WTERMSIG(raw)};
  // Neither exited nor signalled: status stays -1.
  return {};
}

Ended reap(pid_t pid) {
  int raw = 0;
  // Retried on EINTR; any other failure yields status -1.
  while (waitpid(pid, &raw, 0) < 0)
    if (errno != EINTR) return {};
  return ended(raw);
}

// How it ended, or nothing if the child still runs at the deadline.
// Called once its pipes are closed, when it is exiting or about to, so a
// few short checks usually suffice.
std::optional<Ended> reapBy(pid_t pid, Clock::time_point deadline) {
  // Waits 1, 2, 4 … ms between checks, up to 50 ms, and never sleeps past the deadline.
  for (int pause = 1;; pause = std::min(pause * 2, 50)) {
    int raw = 0;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) return ended(raw);
    // A failed waitpid gives status -1 rather than nullopt, so the caller does not kill the child.
    if (done < 0 && errno != EINTR) return Ended{};
    if (Clock::now() >= deadline) return std::nullopt;
    poll(nullptr, 0, std::min(pause, millisecondsUntil(deadline)));
  }
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // Our ends of its stdin, stdout, stderr.
  std::string problem;
};

// All allocation happens here, before the fork. The pointers in `argv` and `envp` point into
// `args` and `assignments`, which are not changed after this point.
Spawned spawn(const std::string& program, const RunOptions& options) {
  ignoreSigpipe();
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env = options.env;
  for (const char* name : {"PATH", "HOME"}) {
    const char* ours = std::getenv(name);
    // `emplace` keeps a PATH or HOME already given in `options.env`.
    if (options.inheritPath && ours != nullptr) env.emplace(name, ours);
  }
  std::vector<std::string> assignments;
  for (const auto& [name, value] : env)
    assignments.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  for (std::string& assignment : assignments) envp.push_back(assignment.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  // Built in the parent, because the child may not allocate.
  const std::string failure = "cannot execute " + program + "\n";
  sigset_t none;
  sigemptyset(&none);
  // The parent ignores SIGPIPE, and an ignored signal stays ignored across exec. The child
  // therefore gets the default action back, and an empty signal mask as well.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Spawned child;
  for (auto& ends : pipes) {
    // A failed pipe only records the problem; no fork follows.
    if (!makePipe(ends)) child.problem = "cannot create pipes";
  }
  // O_NONBLOCK belongs to the open file, so the child's descriptor 1 has it too.
  if (options.nonBlockingStdout && pipes[1][1] >= 0)
    setNonBlocking(pipes[1][1]);
  // Before the fork, so that the child never has a reader of its own.
  if (options.stdoutReaderGone) closeFd(pipes[1][0]);
  int inputFile = -1;
  if (!options.inputFile.empty()) {
    inputFile = open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (inputFile < 0) child.problem = "cannot open " + options.inputFile;
  }
  if (child.problem.empty()) {
    // The child must not inherit output still buffered in our stdio.
    std::fflush(nullptr);
    // Held until `spawn` returns, so no other thread can create a descriptor that this child
    // inherits before it is marked close-on-exec.
    const auto forking = lockForFork();
    child.pid = fork();
    if (child.pid == 0) {
      // Only async-signal-safe calls until exec: another thread may have
      // held a lock (malloc's, say) when we forked. Hence also no way out
      // of this block but exec or _exit, which leave `forking` alone.
      dup2(inputFile >= 0 ? inputFile : pipes[0][0], 0);
      // The pipes are close-on-exec, so only the copies made by dup2 on 0, 1 and 2 survive the
      // exec.
      dup2(pipes[1][1], 1);
      dup2(pipes[2][1], 2);
      sigaction(SIGPIPE, &defaults, nullptr);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (cwd == nullptr || chdir(cwd) == 0)
        execve(argv[0], argv.data(), envp.data());
      // Descriptor 2 is now the stderr pipe, so this reason reaches the test's `err`, together
      // with status 127.
      ssize_t ignored = ::write(2, failure.data(), failure.size());
      (void)ignored;
      _exit(127);
    }
    if (child.pid < 0) child.problem = "cannot fork";
  }
  // The parent drops the child's ends. While it held a write end, reading stdout or stderr would
  // never reach end of file.
  closeFd(pipes[0][0]);
  closeFd(pipes[1][1]);
  closeFd(pipes[2][1]);
  closeFd(inputFile);
  child.in = pipes[0][1];
  child.out = pipes[1][0];
  child.err = pipes[2][0];
  if (child.pid < 0) {
    closeFd(child.in);
    closeFd(child.out);
    closeFd(child.err);
  }
  return child;
}

}  // namespace

RunResult run(const std::string& program, const RunOptions& options) {
  auto started = Clock::now();
  auto deadline = started + options.timeout;
  RunResult result;
  Spawned child = spawn(program, options);
  // The child never started: status stays -1 and `err` holds the reason.
  if (child.pid < 0) {
    result.err = child.problem;
    return result;
  }
  for (int fd : {child.in, child.out, child.err}) setNonBlocking(fd);
  std::string_view input = options.input;
  // With no input, stdin closes at once, so the child reads end of file.
  if (input.empty() && options.closeStdin) closeFd(child.in);
  // True while `beforeReading` still has to be called.
  bool late = !options.readWhileWriting && options.beforeReading;
  // A pipe that is not read, such as stdout with `readStdout` false, keeps this loop going only
  // through the other conditions; it is drained after the child ends.
  while ((options.readStdout && child.out >= 0) ||
         (options.readStderr && child.err >= 0) ||
         (child.in >= 0 && !input.empty())) {
    int left = millisecondsUntil(deadline);
    if (left == 0) {
      result.timedOut = true;
      break;
    }
    int feeding = input.empty() ? -1 : child.in;
    // While input remains and `readWhileWriting` is false, both output descriptors are -1, which
    // poll skips.
    const bool reading = options.readWhileWriting || feeding < 0;
    if (reading && late) {
      late = false;
      options.beforeReading();
    }
    pollfd fds[3] = {
        {reading && options.readStdout ? child.out : -1, POLLIN, 0},
        {reading && options.readStderr ? child.err : -1, POLLIN, 0},
        {feeding, POLLOUT, 0}};
    // Any poll error other than EINTR ends the loop, and reapBy then waits out the rest of the
    // deadline.
    if (poll(fds, 3, left) < 0 && errno != EINTR) break;
    // A hang-up also sets revents, so drain sees end of file and the descriptor closes.
    if (fds[0].revents != 0 && !drain(child.out, result.out))
      closeFd(child.out);
    if (fds[1].revents != 0 && !drain(child.err, result.err))
      closeFd(child.err);
    if (fds[2].revents != 0) {
      ssize_t n =
          ::write(child.in, input.data(), std::min(input.size(), kWriteSize));
      if (n > 0) input.remove_prefix(n);
      // Otherwise the child stopped reading; the rest is dropped.
      if (n < 0 && errno != EAGAIN && errno != EINTR) input = {};
      if (input.empty() && options.closeStdin) closeFd(child.in);
    }
  }
  std::optional<Ended> how;
  if (!result.timedOut) how = reapBy(child.pid, deadline);
  // On a time-out, the child is killed and reaped without waiting.
  if (!how) {
    result.timedOut = true;
    kill(child.pid, SIGKILL);
    how = reap(child.pid);
  }
  // The descriptors are non-blocking, so these drains collect what is left and never block.
  if (child.out >= 0) drain(child.out, result.out);
  if (child.err >= 0) drain(child.err, result.err);
  for (int* fd : {&child.in, &child.out, &child.err}) closeFd(*fd);
  result.status = how->status;
  result.signal = how->signal;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - started);
  return result;
}

namespace detail {

// Shared by the Child methods and the reader thread. `mutex` guards `out`, `outRead`, `outEnded`,
// `err`, `errEnded` and `holding`; `changed` signals every change to them.
struct ChildState {
  pid_t pid = -1;
  int in = -1;
  int unreadOut = -1;       // Stdout, read only once the child has ended.
  int outFd = -1;           // Stdout, read by the reader unless held.
  int wake[2] = {-1, -1};   // Tells the reader to finish.
  int nudge[2] = {-1, -1};  // Tells the reader to look at `holding` again.
  std::thread reader;
  bool reaped = false;
  Clock::time_point started = Clock::now();
  std::optional<RunResult> result;

  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  size_t outRead = 0;  // What readLine() has consumed.
  bool outEnded = false;
  std::string err;
  bool errEnded = false;
  bool holding = false;  // stdout is not read for now

  // Drains both pipes until they end or the reader is told to finish.
  void readLoop(int outFd, int errFd) {
    while (outFd >= 0 || errFd >= 0) {
      bool held;
      {
        std::lock_guard lock(mutex);
        held = holding;
      }
      // `held` is read once per round. A nudge wakes a poll that is still using an outdated value.
      pollfd fds[4] = {{wake[0], POLLIN, 0},
                       {held ? -1 : outFd, POLLIN, 0},
                       {errFd, POLLIN, 0},
                       {nudge[0], POLLIN, 0}};
      if (poll(fds, 4, -1) < 0 && errno != EINTR) break;
      bool finishing = fds[0].revents != 0;
      // The nudge pipe is non-blocking and is emptied fully, so it does not keep waking poll.
      if (fds[3].revents != 0) {
        char bytes[16];
        while (::read(nudge[0], bytes, sizeof bytes) > 0) {
        }
      }
      for (int i : {1, 2}) {
        int& fd = i == 1 ? outFd : errFd;
        // When finishing, each open pipe is drained once more even without an event, so output
        // already written is kept.
        if (fd < 0 || (fds[i].revents == 0 && !finishing)) continue;
        std::lock_guard lock(mutex);
        if (!drain(fd, i == 1 ? out : err)) {
          closeFd(fd);
          (i == 1 ? outEnded : errEnded) = true;
        }
        changed.notify_all();
      }
      if (finishing) break;
    }
    // Every way out marks both streams ended, so waiters in readLine and wait are released.
    closeFd(outFd);
    closeFd(errFd);
    std::lock_guard lock(mutex);
    outEnded = errEnded = true;
    changed.notify_all();
  }

  void stopReader() {
    char byte = 1;
    // A byte is never read back, so the wake pipe stays readable and every later poll returns at
    // once.
    if (wake[1] >= 0 && ::write(wake[1], &byte, 1) < 0) {
      // Full or broken, either way the reader is told.
    }
    if (reader.joinable()) reader.join();
  }
};

}  // namespace detail

Child::Child(const std::string& program, const RunOptions& options)
    : state_(std::make_unique<detail::ChildState>()) {
  detail::ChildState& s = *state_;
  if (!makePipe(s.wake) || !makePipe(s.nudge)) {
    ADD_FAILURE() << "cannot create a pipe";
  }
  setNonBlocking(s.nudge[0]);
  Spawned child = spawn(program, options);
  if (child.pid < 0) {
    s.err = child.problem;
    s.outEnded = s.errEnded = s.reaped = true;
    // `wait` returns this preset result straight away, with status -1.
    s.result = RunResult{"", child.problem};
    return;
  }
  s.pid = child.pid;
  s.in = child.in;
  s.outFd = child.out;
  if (child.out >= 0) setNonBlocking(child.out);
  setNonBlocking(child.err);
  int out = child.out;
  // Kept out of the reader thread; `unreadOutput` and `wait` use it.
  if (!options.readStdout) {
    s.unreadOut = out;
    out = -1;
  }
  // Stdout is not read, so it is marked ended and readLine returns at once instead of waiting out
  // its time-out.
  if (out < 0) s.outEnded = true;
  // Captures `s` by reference; the destructor joins the thread before `state_` is freed.
  s.reader = std::thread([&s, out, err = child.err] { s.readLoop(out, err); });
  // Stdin stays blocking here. The reader drains output meanwhile, so a child that answers while
  // reading cannot stall this write.
  if (!options.input.empty()) write(options.input);
}

Child::~Child() {
  detail::ChildState& s = *state_;
  // Close stdin first, then kill and reap if needed. Stopping the reader comes after, once the
  // child's pipes have ended.
  closeStdin();
  if (!s.reaped) {
    kill(s.pid, SIGKILL);
    reap(s.pid);
  }
  s.stopReader();
  closeFd(s.unreadOut);
  closeFd(s.wake[0]);
  closeFd(s.wake[1]);
  closeFd(s.nudge[0]);
  closeFd(s.nudge[1]);
}

void Child::write(std::string_view bytes) {
  detail::ChildState& s = *state_;
  // Stops when everything is written or stdin is closed. With SIGPIPE ignored, a gone reader gives
  // EPIPE, and the rest is dropped.
  while (!bytes.empty() && s.in >= 0) {
    ssize_t n = ::write(s.in, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(n);
    } else if (n < 0 && errno != EINTR) {
      closeStdin();  // The child no longer reads.
    }
  }
}

void Child::closeStdin() { closeFd(state_->in); }

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  detail::ChildState& s = *state_;
  std::unique_lock lock(s.mutex);
  // `scanned` skips text already searched when the condition is checked again after a wake.
  size_t scanned = s.outRead;
  size_t end = std::string::npos;
  s.changed.wait_for(lock, timeout, [&] {
    end = s.out.find('\n', scanned);
    scanned = s.out.size();
    return end != std::string::npos || s.outEnded;
  });
  // A time-out, or end of file with no further line feed; an unterminated tail stays in `out` for
  // wait().
  if (end == std::string::npos) return std::nullopt;
  std::string line = s.out.substr(s.outRead, end - s.outRead);
  // `out` is never trimmed; `outRead` marks the part already consumed.
  s.outRead = end + 1;
  return line;
}

void Child::holdStdout() {
  detail::ChildState& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Set under the lock, then the nudge makes the reader re-poll without stdout.
    s.holding = true;
  }
  const char byte = 1;
  if (::write(s.nudge[1], &byte, 1) < 0) ADD_FAILURE() << "cannot nudge";
}

void Child::readStdoutAgain() {
  detail::ChildState& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.holding = false;
  }
  const char byte = 1;
  if (::write(s.nudge[1], &byte, 1) < 0) ADD_FAILURE() << "cannot nudge";
}

bool Child::awaitStdout(std::chrono::milliseconds timeout) {
  // The reader leaves the pipe alone while it is held, so it stays open.
  pollfd fd = {state_->outFd, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = poll(&fd, 1, millisecondsUntil(deadline));
    // Readable or hung up counts as true; a time-out gives false.
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

std::string Child::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

RunResult Child::wait(std::chrono::milliseconds timeout) {
  detail::ChildState& s = *state_;
  // Later calls return the cached result.
  if (s.result) return *s.result;
  closeStdin();
  auto deadline = Clock::now() + timeout;
  {
    std::unique_lock lock(s.mutex);
    // Waits for the reader to reach end of file on both pipes, bounded by the same deadline that
    // reapBy uses next.
    s.changed.wait_until(lock, deadline,
                         [&] { return s.outEnded && s.errEnded; });
  }
  RunResult result;
  std::optional<Ended> how = reapBy(s.pid, deadline);
  if (!how) {
    result.timedOut = true;
    kill(s.pid, SIGKILL);
    how = reap(s.pid);
  }
  // Set before the reader stops, so the destructor never kills a PID that has already been reaped.
  s.reaped = true;
  s.stopReader();
  if (s.unreadOut >= 0) {
    // The child has ended: what the pipe holds is all there is.
    drain(s.unreadOut, s.out);
    closeFd(s.unreadOut);
  }
  result.status = how->status;
  result.signal = how->signal;
  // Only the part readLine has not consumed.
  result.out = s.out.substr(s.outRead);
  s.outRead = s.out.size();
  result.err = s.err;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - s.started);
  s.result = result;
  return result;
}

std::size_t Child::unreadOutput() const {
  int bytes = 0;
  // FIONREAD reports the bytes waiting in the pipe. The result is 0 when stdout goes to the reader
  // thread or when the ioctl fails.
  if (state_->unreadOut < 0 || ioctl(state_->unreadOut, FIONREAD, &bytes) != 0)
    return 0;
  return static_cast<std::size_t>(bytes);
}

pid_t Child::pid() const { return state_->pid; }

std::optional<std::size_t> peakMemory(pid_t pid) {
  // If the process's status file is missing but /proc exists, the process has ended and the result
  // is 0; with no /proc at all, it is nullopt.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    std::error_code error;
    if (!std::filesystem::exists("/proc/self/status", error)) return {};
    return 0;
  }
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // The line reads like "VmHWM:    2048 kB". stoull skips the spaces and stops at " kB",
      // giving 2048 × 1024 = 2097152 bytes.
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

std::string binaryPath() {
  // Another build of the bridge, such as a release binary, faces the same
  // tests when named here.
  if (const char* other = std::getenv("TESSARIL_TEST_BINARY");
      other != nullptr && *other != '\0') {
    return other;
  }
#ifdef TESSARIL_BINARY
  return TESSARIL_BINARY;
#else
  return "build/tessaril-mcp";
#endif
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0' ? base : "/tmp");
  pattern += "/tessaril-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in `pattern` itself. On failure `path_` stays empty, and the
  // destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr)
    path_ = pattern;
  else
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relativeName,
                           std::string_view contents) const {
  std::filesystem::path full = std::filesystem::path(path_) / relativeName;
  std::error_code error;
  // An error here is not reported on its own; it shows up as the failed write below.
  std::filesystem::create_directories(full.parent_path(), error);
  std::ofstream file(full, std::ios::binary);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file) ADD_FAILURE() << "cannot write " << full;
  return full.string();
}

}  // namespace tessaril::test
