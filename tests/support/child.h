// Runs the program under test as a child process with an environment of the
// test's choosing, feeding its stdin while draining stdout and stderr so that
// neither side can block the other, whatever the sizes. `run` may be called
// from any thread. A Child belongs to the thread that made it; only its
// internal reader thread runs alongside. A test's temporary files live in a
// TempDir.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expect.h"

namespace tessaril::test {

struct RunOptions {
  std::vector<std::string> args{};  // Without the program path.
  // The child's whole environment: nothing is inherited, except PATH and
  // HOME, copied from ours when `inheritPath` and not given here.
  std::map<std::string, std::string> env{};
  bool inheritPath = true;
  std::string input{};  // Written to stdin first.
  // When set, stdin is this file instead of a pipe, and `input` is unused.
  std::string inputFile{};
  // False: stdout and stderr are read only once all of `input` is written,
  // as a client does that writes everything before it reads.
  bool readWhileWriting = true;
  // Called once all of `input` is written and before anything is read, when
  // `readWhileWriting` is false: a reader that comes late.
  std::function<void()> beforeReading{};
  // False: stderr is read only once the child has ended, as by a client
  // that never reads it.
  bool readStderr = true;
  // False: stdout is read only once the child has ended, as by an agent
  // that stopped reading; Child::readLine then gets nothing.
  bool readStdout = true;
  // Stdout is a pipe whose reader is gone before the child starts: a write
  // to it raises SIGPIPE. Nothing of it is read.
  bool stdoutReaderGone = false;
  // The child's stdout arrives with O_NONBLOCK set, as some runtimes leave
  // the descriptors they hand down.
  bool nonBlockingStdout = false;
  // run() then closes stdin, or leaves it open until the child ends. Child
  // ignores it: its stdin stays open until closeStdin() or wait().
  bool closeStdin = true;
  // Then the child is killed (SIGKILL, by its PID) and `timedOut` is set.
  std::chrono::milliseconds timeout{patience(std::chrono::seconds(30))};
  std::string cwd{};  // Empty: ours.
};

struct RunResult {
  std::string out{}, err{};
  int status = -1;  // Exit status, or 128 + signal; -1 if it never started.
  int signal = 0;   // The signal that ended the child; 0 when it exited.
  bool timedOut = false;
  std::chrono::milliseconds elapsed{0};
};

// `program` is a path; PATH is not searched. Starting failures come back as
// status 127 (or -1) with the reason in `err`.
RunResult run(const std::string& program, const RunOptions& options);

namespace detail {
struct ChildState;
}  // namespace detail

// A child a test talks to line by line.
class Child {
 public:
  Child(const std::string& program, const RunOptions& options);
  ~Child();  // Kills the child (by PID) if it still runs, and reaps it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Blocks until written; bytes for a child that no longer reads are lost.
  void write(std::string_view bytes);
  void closeStdin();
  // The next line of stdout without its "\n"; nothing on time-out or at end
  // of file (an unterminated last line is left for wait()).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Stops reading stdout, as an agent busy with something else does: the
  // child's writes fill the pipe and then wait, until readStdoutAgain().
  void holdStdout();
  void readStdoutAgain();
  // While stdout is held: until the child has written something to it.
  bool awaitStdout(std::chrono::milliseconds timeout);
  std::string err() const;  // Stderr so far.
  // With readStdout false: the bytes stdout's pipe holds, written and not
  // read.
  std::size_t unreadOutput() const;
  // Closes stdin if still open and waits for the exit, killing the child at
  // the time-out. `out` holds the stdout readLine() didn't consume, `err`
  // all of stderr. Later calls return the same result.
  RunResult wait(std::chrono::milliseconds timeout);
  pid_t pid() const;

 private:
  std::unique_ptr<detail::ChildState> state_;
};

// The peak resident memory of a running process, in bytes, where the system
// tells it through /proc (Linux); nothing where there is no /proc (macOS),
// and 0 when /proc does not tell.
std::optional<std::size_t> peakMemory(pid_t pid);

// The program under test: as built next to the tests, or the one
// TESSARIL_TEST_BINARY names.
std::string binaryPath();

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates missing parent directories; returns the file's full path.
  std::string write(const std::string& relativeName,
                    std::string_view contents) const;

 private:
  std::string path_;
};

}  // namespace tessaril::test
