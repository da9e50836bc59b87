// Checks of the test support itself: the scripted server against a raw
// socket client, and the child runner against standard system programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/fds.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

// A blocking client connection whose reads give up after 5 s.
class Client {
 public:
  // Connects over TCP to the given port on the loopback address. A failed connect is only a
  // non-fatal EXPECT failure, so the test carries on.
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{5, 0};
    // With this timeout recv returns -1 after 5 s of silence, and fill treats that like the end of
    // the stream. A server that never answers ends the read instead of hanging the test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(fd_); }

  // ::send may take only part of the bytes, so the view is advanced by what was taken until it is
  // empty. A failing send is a fatal failure that returns from this helper only, not from the
  // calling test.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), 0);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(n);
    }
  }

  // One answer framed by Content-Length, as received.
  std::string readAnswer() {
    // Waits for the blank line that ends the head; if the stream ends first, whatever arrived is
    // returned as it is. Bytes beyond this answer stay in buffer_ for the next call, which is how
    // pipelined answers are read one at a time.
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return take(buffer_.size());
    // The header is matched with exactly this spelling and only inside the head, and atoi starts
    // after its 16 characters. With Content-Length: 4 and body [{}], length is 4, so headEnd + 4 +
    // 4 bytes are taken. A missing header makes at npos, which is not below headEnd, so the body
    // is empty.
    size_t at = buffer_.find("Content-Length: ");
    size_t length = at < headEnd ? std::atoi(buffer_.c_str() + at + 16) : 0;
    // Reads until the whole body is buffered. If the stream ends early, take returns the shorter
    // answer that did arrive.
    while (buffer_.size() < headEnd + 4 + length && fill()) {
    }
    return take(headEnd + 4 + length);
  }

  // Everything until the server closes the connection.
  std::string readToEnd() {
    // Stops at the first recv that brings no data: the server's close, an error or the 5 s
    // timeout.
    while (fill()) {
    }
    return take(buffer_.size());
  }

 private:
  // Returns false on close, error or timeout, and appends only when bytes arrived.
  bool fill() {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buffer_.append(chunk, n);
    return n > 0;
  }
  // Removes and returns the first n bytes. substr and erase clamp n, so asking for more than is
  // buffered takes all of it.
  std::string take(size_t n) {
    std::string taken = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return taken;
  }

  int fd_;
  std::string buffer_;
};

// The handler wraps the body in brackets and echoes the target, so each answer shows which request
// it came from. The expected texts fix the header order: Content-Type, the handler's headers,
// Content-Length, then Connection: close when the request asked for it.
TEST(ScriptServerTest, RecordsRequestsAndKeepsTheConnectionAlive) {
  ScriptServer server(
      [](const RecordedRequest& request) {
        Answer answer = json("[" + request.body + "]", 201);
        answer.headers.push_back({"X-Target", request.target});
        return answer;
      },
      /*serverStream=*/true);
  Client client(server.port());
  // Two headers that differ only in case. The checks below expect lookup by name to ignore case,
  // return the first value and count both, while each header keeps its name as sent.
  client.send(
      "POST /mcp HTTP/1.1\r\nX-Twice: a\r\nx-twice: b\r\n"
      "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(client.readAnswer(),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
            "X-Target: /mcp\r\nContent-Length: 4\r\n\r\n[{}]");
  // A second request on the same socket. Its Connection: close makes the server close after
  // answering, which is what lets readToEnd finish. The empty body becomes [], two bytes.
  client.send("GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.readToEnd(),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
            "X-Target: /other\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n[]");

  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/mcp");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].header("X-TWICE"), "a");
  EXPECT_EQ(requests[0].count("x-Twice"), 2u);
  EXPECT_EQ(requests[0].headers[1].name, "x-twice");
  EXPECT_EQ(requests[0].header("Absent"), std::nullopt);
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  // Both requests carry connection number 1 and only one connection was counted, so the first
  // answer left the connection open.
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(server.connections(), 1);
}

// All three requests go out in one send, so the server has to find where each ends from its own
// framing.
TEST(ScriptServerTest, DecodesPipelinedRequestBodies) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // The chunk sizes are hex: 3 takes hel and A, ten, takes lo, world!, giving the 13-byte body.
  // The ;x=1 extension and the trailer add nothing to it.
  const Case cases[] = {
      {"content-length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "hello"},
      {"chunked, with extension and trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=1\r\nhel\r\nA\r\nlo, world!\r\n0\r\nTrailer: t\r\n\r\n",
       "hello, world!"},
      {"none", "GET / HTTP/1.1\r\n\r\n", ""},
  };
  // The default Answer is expected to come out as 200 OK with an empty body and Content-Length: 0.
  ScriptServer server([](const RecordedRequest&) { return Answer{}; },
                      /*serverStream=*/true);
  Client client(server.port());
  std::string all;
  for (const Case& c : cases) all += c.request;
  client.send(all);
  // One readAnswer per request; each call leaves the rest of the buffer for the next.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(client.readAnswer(),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(requests[i].body, cases[i].body);
  }
}

TEST(ScriptServerTest, AnswersInEveryMode) {
  struct Case {
    const char* name;
    Answer answer;
    std::string received;  // Until the server closes.
  };
  // Positional fields: status, headers, body, a delay, the mode and, in the raw case, the text
  // sent as it is.
  Answer normal{200, {}, "hi"};
  normal.closeAfter = true;
  Answer chunked{200, {{"X-A", "b"}}, "abcdefg", 0ms, Answer::Mode::chunked};
  chunked.closeAfter = true;
  // The chunked case expects the body cut into 3-byte pieces, abc, def, then g, and the zero
  // chunk. raw sends only its text, here a cut-off status line. close drops the connection without
  // a byte, whatever the body.
  const Case cases[] = {
      {"normal", normal,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
      {"chunked", chunked,
       "HTTP/1.1 200 OK\r\nX-A: b\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n"},
      {"raw",
       {200, {}, "", 0ms, Answer::Mode::raw, "HTTP/1.1 2"},
       "HTTP/1.1 2"},
      {"close", {200, {}, "ignored", 0ms, Answer::Mode::close}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, destroyed at the end of the iteration, so the handler's reference to
    // c does not outlive it and each case starts on a fresh connection.
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.readToEnd(), c.received);
  }
}

TEST(ScriptServerTest, StopsPromptlyWhileAnswersArePending) {
  // One answer whose mode is never and one delayed by 60 s: neither arrives within the test.
  const Answer cases[] = {{200, {}, "", 0ms, Answer::Mode::never},
                          {200, {}, "late", 60s}};
  for (const Answer& pending : cases) {
    SCOPED_TRACE(pending.body.empty() ? "never" : "delayed");
    auto server = std::make_unique<ScriptServer>(
        [&](const RecordedRequest&) { return pending; });
    Client client(server->port());
    client.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    // Waiting for the recorded request makes sure the server already holds a pending answer when
    // it is destroyed.
    ASSERT_TRUE(server->waitForRequests(1, 5s));
    auto started = std::chrono::steady_clock::now();
    // Destroying the server must finish well inside the 60 s delay. The client then sees the
    // connection closed with nothing sent.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(client.readToEnd(), "");
  }
}

// Each answer is delayed by 200 ms. A maxInFlight of 2 shows the two clients' requests were
// handled together rather than one after the other.
TEST(ScriptServerTest, ServesConnectionsConcurrently) {
  ScriptServer server([](const RecordedRequest&) {
    return Answer{200, {}, "ok", 200ms};
  });
  Client first(server.port());
  Client second(server.port());
  first.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  second.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(first.readAnswer(), expected);
  EXPECT_EQ(second.readAnswer(), expected);
  EXPECT_EQ(server.maxInFlight(), 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST(RunTest, RoundTripsLargeInputThroughCat) {
  RunOptions options;
  // 50 << 20 is 52,428,800 bytes of decimal offsets, one per line. That is far more than a pipe
  // holds, so cat gets through it only if input is written while output is read.
  options.input.reserve(50 << 20);
  while (options.input.size() < (50 << 20))
    options.input += std::to_string(options.input.size()) + '\n';
  RunResult result = run("/bin/cat", options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), options.input.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both 50 MiB strings.
  EXPECT_TRUE(result.out == options.input);
}

TEST(RunTest, ReportsWhatTheChildDid) {
  struct Case {
    const char* name;
    std::string program;
    RunOptions options;
    std::string out, err;
    int status;
    // Zero when the child was not ended by a signal.
    int signal = 0;
  };
  // The value of a variable in this process, empty when unset, used to predict what the child
  // inherits.
  auto ours = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  // With inheritPath false, only the given variables reach the child. Otherwise PATH and HOME come
  // from this process unless given, and X, set nowhere, prints empty. A child killed by SIGTERM
  // and one that exits 143 get the same status, so only signal tells them apart. When stdout's
  // reader is gone, the first echo dies of SIGPIPE and after never reaches stderr. A program that
  // cannot start gives 127 and a message on stderr.
  const Case cases[] = {
      {"only the given environment",
       "/usr/bin/env",
       {.env = {{"ONLY", "this"}}, .inheritPath = false},
       "ONLY=this\n",
       "",
       0},
      {"PATH and HOME inherited unless given",
       "/bin/sh",
       {.args = {"-c", "echo \"$PATH|$HOME|$X\""}, .env = {{"HOME", "/h"}}},
       ours("PATH") + "|/h|\n",
       "",
       0},
      {"input, stderr and exit status",
       "/bin/sh",
       {.args = {"-c", "read line; echo \"$line\" >&2; exit 3"},
        .input = "typed\n"},
       "",
       "typed\n",
       3},
      {"killed by a signal",
       "/bin/sh",
       {.args = {"-c", "kill -TERM $$"}},
       "",
       "",
       128 + SIGTERM,
       SIGTERM},
      {"exited with what a signal would give",
       "/bin/sh",
       {.args = {"-c", "exit 143"}},
       "",
       "",
       143},
      {"stdout read only once it has ended",
       "/bin/sh",
       {.args = {"-c", "echo late"}, .readStdout = false},
       "late\n",
       "",
       0},
      {"stdout's reader gone",
       "/bin/sh",
       {.args = {"-c", "echo lost; echo after >&2"}, .stdoutReaderGone = true},
       "",
       "",
       128 + SIGPIPE,
       SIGPIPE},
      {"working directory", "/bin/pwd", {.cwd = "/"}, "/\n", "", 0},
      {"missing program",
       "/nonexistent/program",
       {},
       "",
       "cannot execute /nonexistent/program\n",
       127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = run(c.program, c.options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_FALSE(result.timedOut);
  }
}

TEST(RunTest, KillsTheChildAtTheTimeout) {
  // sleep 10 is killed after 300 ms with SIGKILL, giving status 128 + SIGKILL. Elapsed under 5 s
  // shows it was not waited out.
  RunResult result = run("/bin/sleep", {.args = {"10"}, .timeout = 300ms});
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_LT(result.elapsed, 5s);
}

// The first line comes from the input given at start, later ones from write, and readLine drops
// the newline. Text without a newline never becomes a line, so it comes back in result.out from
// wait.
TEST(ChildTest, TalksLineByLine) {
  Child cat("/bin/cat", {.input = "first\n"});
  EXPECT_EQ(cat.readLine(5s), "first");
  cat.write("second\nunterminated");
  EXPECT_EQ(cat.readLine(5s), "second");
  RunResult result = cat.wait(5s);
  EXPECT_EQ(result.out, "unterminated");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.timedOut);
}

TEST(ChildTest, LeavesStdoutUnreadWhenAsked) {
  // More than a pipe holds: the child waits for a reader that never
  // comes, until it is killed; what the pipe took is read then.
  Child yes("/usr/bin/yes", {.readStdout = false});
  EXPECT_EQ(yes.readLine(100ms), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 s until the pipe holds at least 4096 bytes.
  while (yes.unreadOutput() < 4096 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(yes.unreadOutput(), 4096u);
  // The child is ended by hand; wait then reports SIGTERM and hands over what the pipe had taken.
  ASSERT_EQ(kill(yes.pid(), SIGTERM), 0);
  RunResult result = yes.wait(5s);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_GT(result.out.size(), 1000u);
  EXPECT_EQ(result.out.substr(0, 4), "y\ny\n");
}

TEST(FdsTest, MakesDescriptorsNoChildInherits) {
  int ends[2];
  ASSERT_TRUE(makePipe(ends));
  // A non-blocking listening socket. The zeroed address binds loopback port 0, so the kernel picks
  // a port, and getsockname writes the chosen one back into address for connect.
  const int listener = makeSocket(/*nonBlocking=*/true);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  ASSERT_EQ(bind(listener, generic, size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, generic, &size), 0);
  // Cleared so the check below sees only what acceptConnection set.
  errno = 0;
  // No client yet: on a non-blocking listener accept fails at once with EAGAIN or EWOULDBLOCK
  // instead of waiting.
  EXPECT_EQ(acceptConnection(listener), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  const int client = makeSocket(/*nonBlocking=*/false);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, generic, size), 0);
  pollfd waiting{listener, POLLIN, 0};
  // Waits up to 5000 ms for the connection to be pending before accepting it.
  ASSERT_EQ(poll(&waiting, 1, 5000), 1);
  const int accepted = acceptConnection(listener);
  ASSERT_GE(accepted, 0);
  struct Case {
    const char* name;
    int fd;
    bool nonBlocking;
  };
  // Each descriptor must be close-on-exec. The accepted socket is expected to be non-blocking like
  // its listener, and the client socket blocking as asked.
  const Case cases[] = {{"pipe's read end", ends[0], false},
                        {"pipe's write end", ends[1], false},
                        {"listening socket", listener, true},
                        {"client socket", client, false},
                        {"accepted socket", accepted, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ((fcntl(c.fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    close(c.fd);
  }
}

// Run on its own, as CTest runs every test, this starts no child first:
// SIGPIPE must be ignored from start-up, not only once a child is spawned.
TEST(FdsTest, WritingToAClosedPipeFailsInsteadOfEndingTheRun) {
  // With SIGPIPE ignored, writing to a pipe whose read end is closed returns -1 with EPIPE.
  // Otherwise the signal would end the whole test process.
  int ends[2];
  ASSERT_TRUE(makePipe(ends));
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

// write creates the missing directories a and b under the root and returns the full path. Leaving
// the scope must delete the whole tree.
TEST(TempDirTest, WritesFilesAndRemovesTheTree) {
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    std::string path = dir.write("a/b/config.json", "{}");
    EXPECT_EQ(path, root + "/a/b/config.json");
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    EXPECT_EQ(contents.str(), "{}");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace tessaril::test
