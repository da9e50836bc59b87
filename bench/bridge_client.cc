/*
 * Runs a workload through the bridge as a child process and measures it from the outside.
 * runBridge makes an empty data folder, spawns the bridge with stdin, stdout and stderr on pipes,
 * and starts one thread that splits stdout into lines for Answers and another that keeps the start
 * of stderr. It writes initialize and the initialized notification, waits for id 0's answer, then
 * sends the workload either one request per settled answer or all at once from a writer thread.
 * Answers is the state the threads share, guarded by its mutex and signalled through its condition
 * variable; the main thread reads its counts, closes stdin, reaps the child and only then joins
 * the readers.
 */
#include "bridge_client.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "bench_server.h"
#include "fds.h"
#include "payloads.h"

// POSIX leaves this declaration to the program; environmentFor copies the parent's settings from
// it.
extern char** environ;

namespace tessaril::bench {
namespace {

using Clock = std::chrono::steady_clock;

// What the reader thread has seen on the bridge's stdout.
struct Answers {
  // Guards every field below; take and readAnswers notify `changed` after each update, and
  // runBridge waits on it with deadlines.
  std::mutex lock;
  std::condition_variable changed;
  bool opened = false;  // the answer to "initialize" (id 0) came
  // Every line other than a good answer to id 0 lands in exactly one of these two, so their sum is
  // the number of lines settled so far.
  std::size_t answered = 0, failed = 0;
  std::uint64_t bytes = 0;
  // Arrival time of the latest counted line; all lines split out of one read share the same time.
  Clock::time_point last;
  bool ended = false;  // stdout reached its end

  // A line is an answer to request `id` when it starts the way the bridge
  // writes an answer; anything else, the bridge's own errors included, is a
  // failure.
  void take(std::string_view line, Clock::time_point at) {
    constexpr std::string_view kPrefix = R"({"jsonrpc":"2.0","id":)";
    long id = -1;
    bool ok = false;
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      const char* from = line.data() + kPrefix.size();
      const char* end = line.data() + line.size();
      const auto parsed = std::from_chars(from, end, id);
      // The id must parse as a number and be followed straight away by `,"result":`; for example
      // `{"jsonrpc":"2.0","id":7,"result":{...}}` is an answer, while the same line with
      // `,"error":` after the id is a failure.
      ok = parsed.ec == std::errc() &&
           std::string_view(parsed.ptr,
                            static_cast<std::size_t>(end - parsed.ptr))
                   .substr(0, 10) == R"(,"result":)";
    }
    std::lock_guard<std::mutex> hold(lock);
    // A failed answer to id 0 lands among the failures, which is also what ends runBridge's wait
    // for the session.
    if (id == 0 && ok) {
      opened = true;
    } else {
      ++(ok ? answered : failed);
      // The byte count leaves out the newline the reader strips.
      bytes += line.size();
      last = at;
    }
    changed.notify_all();
  }
};

void readAnswers(int fd, Answers& answers) {
  std::string buffer;
  // `begin` is where the first unhandled line starts and `scanned` how far a newline has been
  // looked for, so no byte is searched twice.
  std::size_t begin = 0, scanned = 0;
  for (;;) {
    const std::size_t used = buffer.size();
    buffer.resize(used + (1 << 20));
    const ssize_t got = ::read(fd, buffer.data() + used, 1 << 20);
    // Shrinks back to what the read really gave before the EINTR retry, so a failed read leaves no
    // unfilled bytes in the buffer.
    buffer.resize(used + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop; a last line with no newline is never handed to take.
    if (got <= 0) break;
    const auto at = Clock::now();
    for (;;) {
      const std::size_t lf = buffer.find('\n', scanned);
      if (lf == std::string::npos) break;
      answers.take(std::string_view(buffer).substr(begin, lf - begin), at);
      begin = scanned = lf + 1;
    }
    scanned = buffer.size();
    // Consumed bytes are erased only once more than 1 MiB of them pile up or nothing unread is
    // left, so a large answer arriving over many reads is not moved again and again; `scanned` and
    // `begin` shift by the same amount.
    if (begin > (1 << 20) || begin == buffer.size()) {
      buffer.erase(0, begin);
      scanned -= begin;
      begin = 0;
    }
  }
  std::lock_guard<std::mutex> hold(answers.lock);
  // Set under the lock and notified, so every wait whose predicate includes `ended` wakes when the
  // bridge's stdout ends.
  answers.ended = true;
  answers.changed.notify_all();
}

// Keeps the start of what the bridge writes on stderr, for the report.
void readErrors(int fd, std::string& errors) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // Past about 2000 bytes the rest is read and thrown away, which keeps the pipe drained so the
    // bridge does not stall on a full stderr.
    if (errors.size() < 2000)
      errors.append(buffer, static_cast<std::size_t>(got));
  }
}

// Returns false on a write error or a zero-byte write, with part of `bytes` possibly already
// written.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bridge's environment: ours without any TESSARIL_ setting, plus the
// server's URL and token, and an empty data folder so that no browser's
// files on this machine take part.
std::vector<std::string> environmentFor(int port, const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 9 is the length of "TESSARIL_", so every setting with that prefix is left out and replaced
    // by the three below.
    if (std::strncmp(*e, "TESSARIL_", 9) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("TESSARIL_MCP_URL=http://127.0.0.1:") +
                std::to_string(port) + "/mcp");
  env.push_back(std::string("TESSARIL_MCP_TOKEN=") + kBenchToken);
  env.push_back("TESSARIL_DATA_DIR=" + folder);
  return env;
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts the bridge with its three standard streams on pipes of ours.
Child spawn(const std::string& binary, std::vector<std::string> env,
            std::string& problem) {
  // Index 0 of each pipe is read and index 1 written: the child gets in[0], out[1] and err[1] as
  // descriptors 0, 1 and 2.
  int in[2], out[2], err[2];
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
    problem = std::string("pipe: ") + std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> envp;
  // The pointers point into `env`, which this function owns by value, so they stay valid through
  // posix_spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs non-const char pointers, hence the copy of `binary`.
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  Child child;
  const int failed = ::posix_spawn(&child.pid, binary.c_str(), &actions,
                                   nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends at once: the bridge then sees end of file when in[1] is
  // closed, and the readers see it once the bridge exits.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  // posix_spawn returns the error number instead of setting errno, which is why `failed` goes to
  // strerror.
  if (failed != 0) {
    problem = "cannot start " + binary + ": " + std::strerror(failed);
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    // A Child with pid -1 is what runBridge takes as failure to start.
    return {};
  }
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Waits a bounded time for the bridge to end by itself, then kills it.
int reap(pid_t pid, Answers& answers) {
  {
    // Up to 10 seconds for stdout to end, then up to 5 seconds of polling waitpid each millisecond
    // before SIGKILL and a blocking wait.
    std::unique_lock<std::mutex> hold(answers.lock);
    answers.changed.wait_for(hold, std::chrono::seconds(10),
                             [&] { return answers.ended; });
  }
  int status = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

}  // namespace

Outcome runBridge(const std::string& binary, int port,
                  const Workload& workload) {
  Outcome outcome;
  std::string folder = "/tmp/tessaril-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `folder` ends up holding the real path.
  if (::mkdtemp(folder.data()) == nullptr) {
    outcome.problem = std::string("mkdtemp: ") + std::strerror(errno);
    return outcome;
  }
  Child child = spawn(binary, environmentFor(port, folder), outcome.problem);
  if (child.pid < 0) {
    ::rmdir(folder.c_str());
    return outcome;
  }
  Answers answers;
  std::string errors;
  std::thread reader([&] { readAnswers(child.out, answers); });
  std::thread errorReader([&] { readErrors(child.err, errors); });
  // One deadline covers both the opening of the session and the workload.
  const auto deadline = Clock::now() + workload.limit;
  const std::size_t total = workload.requests.size();
  // Only called with `answers.lock` held; failures count too, so an error answer still lets the
  // next request go.
  auto settled = [&](std::size_t n) {
    return answers.ended || answers.answered + answers.failed >= n;
  };

  writeAll(child.in,
           initializeRequest(0) + "\n" + initializedNotification() + "\n");
  bool opened = false;
  {
    std::unique_lock<std::mutex> hold(answers.lock);
    // wait_until returns the predicate's value, which is also true on end or failure, so
    // `answers.opened` decides.
    opened = answers.changed.wait_until(hold, deadline, [&] {
      return answers.opened || answers.ended || answers.failed > 0;
    }) && answers.opened;
  }
  std::thread writer;
  std::string all;
  // The pipelined batch is built before `began`, keeping string work out of the timing.
  if (!workload.oneAtATime) {
    for (const auto& r : workload.requests) all.append(r).append("\n");
  }
  const auto began = Clock::now();
  if (!opened) {
    outcome.problem = "the session did not open";
  } else if (workload.oneAtATime) {
    for (std::size_t i = 0; i < total; ++i) {
      const auto sent = Clock::now();
      if (!writeAll(child.in, workload.requests[i] + "\n")) break;
      std::unique_lock<std::mutex> hold(answers.lock);
      if (!answers.changed.wait_until(hold, deadline,
                                      [&] { return settled(i + 1); }) ||
          answers.ended) {
        break;
      }
      // `last` is when the read holding the answer returned, so a round trip runs from just before
      // the write to that read.
      const std::chrono::duration<double, std::micro> took =
          answers.last - sent;
      outcome.roundTrips.push_back(took.count());
    }
  } else {
    // Writing from its own thread lets this thread keep the deadline even if the write blocks
    // because the bridge stops reading.
    writer = std::thread([&] { writeAll(child.in, all); });
    std::unique_lock<std::mutex> hold(answers.lock);
    answers.changed.wait_until(hold, deadline, [&] { return settled(total); });
  }
  {
    std::lock_guard<std::mutex> hold(answers.lock);
    outcome.answered = answers.answered;
    outcome.failed = answers.failed;
    outcome.answerBytes = answers.bytes;
    // Counted as incomplete only once the session opened; with stdout still open that is a
    // timeout, with it ended the bridge quit early.
    const bool incomplete = opened && answers.answered + answers.failed < total;
    outcome.timedOut = incomplete && !answers.ended;
    if (incomplete && answers.ended) {
      outcome.problem = "the bridge ended before answering everything";
    }
    outcome.seconds =
        std::chrono::duration<double>((answers.answered + answers.failed > 0
                                           ? answers.last
                                           : Clock::now()) -
                                      began)
            .count();
  }
  // A writer blocked on a bridge that stopped reading needs the bridge gone.
  if (outcome.timedOut || !opened) ::kill(child.pid, SIGKILL);
  // The writer is joined before stdin is closed, since it may still be writing to child.in.
  if (writer.joinable()) writer.join();
  ::close(child.in);
  // Closing stdin first gives the bridge end of file, so reap can find it ending by itself.
  const int status = reap(child.pid, answers);
  // The readers finish once the child is gone and its pipes reach end of file.
  reader.join();
  errorReader.join();
  for (int fd : {child.out, child.err}) ::close(fd);
  ::rmdir(folder.c_str());
  if (outcome.problem.empty() && !outcome.timedOut &&
      !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    // A death by signal is shown as 128 plus the signal number, so SIGKILL reads as 137.
    outcome.problem =
        "the bridge ended with status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status));
  }
  if (!outcome.problem.empty() && !errors.empty()) {
    // Only the first line of what the bridge wrote on stderr is added.
    outcome.problem += ": " + errors.substr(0, errors.find('\n'));
  }
  return outcome;
}

}  // namespace tessaril::bench
