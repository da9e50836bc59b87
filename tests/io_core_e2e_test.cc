// End-to-end tests of the bridge's I/O under conditions a well-behaved
// agent and server never create: standard descriptors closed at start, a
// descriptor limit far below the requests in flight, answers without end,
// a connection that dies after the server has read a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

// Thousands of requests take an instrumented bridge and server far longer.
constexpr auto kPatience = patience(60s);

// A bridge given its endpoint in the environment: no mcp.json to read, so
// no descriptor spent on it.
struct EnvBridge : Bridge {
  explicit EnvBridge(const std::string& url) { endpointInEnvironment(url); }
};

std::string call(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call"})";
}

// The id a request or an answer carries, as written: the test writes and
// answers every message in this one form, so it needs no JSON reader.
std::string idOf(std::string_view text) {
  const auto at = text.find("\"id\":");
  if (at == std::string_view::npos) return "";
  const auto from = at + 5;
  return std::string(text.substr(from, text.find_first_of(",}", from) - from));
}

Answer answerEach(const RecordedRequest& request) { return resultFor(request); }

// How many lines answer each id, and how many of those are errors.
struct Tally {
  std::map<std::string, int> answers;
  int errors = 0;
  int lines = 0;
};

Tally tally(const std::string& out) {
  Tally t;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string_view line(
        out.data() + start,
        (end == std::string::npos ? out.size() : end) - start);
    ++t.lines;
    ++t.answers[idOf(line)];
    if (line.find("\"error\":") != std::string_view::npos) ++t.errors;
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return t;
}

std::string calls(int count) {
  std::string input;
  for (int id = 1; id <= count; ++id) input += call(id) + "\n";
  return input;
}

TEST(IoCore, RunsWithStandardDescriptorsClosedAtStart) {
  ScriptServer server(answerEach);
  // Input closed: the end of input, at once; nothing else may be read as
  // the input in its place.
  EnvBridge bridge(server.url());
  bridge.options.timeout = 10s;
  bridge.shell = "exec \"$0\" <&-";
  RunResult r = bridge.relay("");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.requests().size(), 0u);

  // Output and error closed: the answer has nowhere to go, and must not go
  // into the connection to the server either.
  bridge.shell = "exec \"$0\" >&- 2>&-";
  r = bridge.relay(call(1) + "\n" + call(2) + "\n");
  // Relayed concurrently, so in either order.
  std::multiset<std::string> bodies;
  for (const auto& request : server.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{call(1), call(2)}));
}

TEST(IoCore, ReadsATerminal) {
  // Someone may start the bridge by hand; a terminal is input that macOS's
  // poll cannot watch.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The bridge must not hold the terminal open itself.
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  ScriptServer server(answerEach);
  EnvBridge bridge(server.url());
  bridge.options.inputFile = ptsname(terminal);
  LiveBridge child(bridge);
  for (int id = 1; id <= 3; ++id) {
    const std::string line = call(id) + "\n";
    ASSERT_EQ(write(terminal, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    EXPECT_EQ(child.readLine(30s), R"({"jsonrpc":"2.0","id":)" +
                                       std::to_string(id) + R"(,"result":{}})");
  }
  // The terminal goes away: the end of input.
  close(terminal);
  EXPECT_EQ(child.wait(30s).status, 0);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(IoCore, AnswersEveryRequestThroughTheServerUnderADescriptorLimit) {
  struct Case {
    const char* name;
    int limit;  // ulimit -n
    int requests;
    std::chrono::milliseconds delay;  // the server holds each this long
    int atOnce;  // requests the server holds at once, at least
  };
  const std::vector<Case> cases = {
      // Far more requests held at once than descriptors: the rest wait for
      // a connection instead of failing.
      {"a thousand held requests, 256 descriptors", 256, 1000, 300ms, 16},
      // Too few for the HTTP session's other event loops, which would take
      // the last descriptors their connections need: the bridge carries
      // everything itself, but still over several connections.
      {"two dozen descriptors", 24, 70, 500ms, 4},
      // The fewest a bridge runs with: one connection at a time.
      {"a handful of descriptors", 16, 70, 10ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest& request) {
      Answer answer = resultFor(request);
      answer.delay = c.delay;
      return answer;
    });
    EnvBridge bridge(server.url());
    bridge.options.timeout = kPatience;
    bridge.shell = "ulimit -n " + std::to_string(c.limit) + " && exec \"$0\"";
    const RunResult r = bridge.relay(calls(c.requests));
    EXPECT_EQ(r.err, "");
    const Tally t = tally(r.out);
    EXPECT_EQ(t.lines, c.requests);
    EXPECT_EQ(t.errors, 0);
    EXPECT_EQ(t.answers.size(), static_cast<std::size_t>(c.requests));
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests));
    EXPECT_GE(server.maxInFlight(), c.atOnce);
  }
}

TEST(IoCore, RefusesAnswersBeyondTheSizeLimitAndGoesOn) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a length announced past the limit",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1000000000000\r\n\r\n{"}},
      {"an answer without end", Answer{.body = std::string(1 << 20, ' '),
                                       .mode = Answer::Mode::endless}},
      {"an event without end",
       Answer{.headers = {{"Content-Type", "text/event-stream"}},
              .body = "data: " + std::string(1 << 20, ' ') + "\n",
              .mode = Answer::Mode::endless}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest& request) {
      return idOf(request.body) == "1" ? c.answer : resultFor(request);
    });
    EnvBridge bridge(server.url());
    bridge.options.timeout = kPatience;
    LiveBridge child(bridge);
    child.write(call(1) + "\n");
    // The endless answer takes 256 MiB through the bridge before it is
    // refused.
    EXPECT_EQ(child.readLine(kPatience), reply("1", -32000, kTooLarge));
    const auto peak = peakMemory(child.pid());
    // Sanitizers keep shadow memory and freed blocks of their own.
    if (peak && !kInstrumented) {
      EXPECT_LT(*peak, std::size_t{800} << 20);
    }
    child.write(call(2) + "\n");
    EXPECT_EQ(child.readLine(30s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    const RunResult r = child.wait(30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, logged(kTooLarge));
  }
}

TEST(IoCore, NeverSendsARequestTwice) {
  // The server reads a request on a connection it kept open, acts on it,
  // and drops the connection without answering. The HTTP client would
  // send the request again on a fresh connection: the server would act
  // twice.
  ScriptServer server([](const RecordedRequest& request) {
    if (request.method == "DELETE" || idOf(request.body) == "2") {
      return Answer{.mode = Answer::Mode::close};
    }
    Answer answer = resultFor(request);
    if (request.body.find("\"initialize\"") != std::string::npos) {
      answer.headers.push_back({"Mcp-Session-Id", "s-1"});
    }
    return answer;
  });
  EnvBridge bridge(server.url());
  LiveBridge child(bridge);
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
              "\n");
  EXPECT_EQ(child.readLine(30s), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  child.write(call(2) + "\n");
  EXPECT_EQ(
      child.readLine(30s),
      reply("2", -32000,
            fill(kNotAnswering, {{"url", server.url()},
                                 {"reason",
                                  "the server closed the connection without "
                                  "answering"}})));
  const RunResult r = child.wait(30s);
  EXPECT_EQ(r.status, 0);
  int posts = 0, deletes = 0;
  for (const auto& request : server.requests()) {
    if (request.method == "DELETE") ++deletes;
    if (idOf(request.body) == "2") ++posts;
  }
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(deletes, 1);
}

TEST(IoCore, JudgesAHugeMcpJsonBySizeWithoutReadingIt) {
  Bridge bridge;
  const std::string path = bridge.dir.write("mcp.json", "");
  ASSERT_EQ(truncate(path.c_str(), off_t{3} << 29), 0);  // 1.5 GB, sparse
  LiveBridge child(bridge);
  child.write(call(1) + "\n");
  EXPECT_EQ(child.readLine(60s),
            reply("1", -32000, fill(kCannotRead, {{"path", path}})));
  const auto peak = peakMemory(child.pid());
  if (peak && !kInstrumented) {
    EXPECT_LT(*peak, std::size_t{64} << 20);
  }
  EXPECT_EQ(child.wait(30s).status, 0);
}

TEST(IoCore, LosesNothingToALateReaderOfNonBlockingOutput) {
  // The agent's runtime leaves standard output non-blocking, and the agent
  // reads only once the server has sent every answer: the bridge meets a
  // full pipe that says "try again", many times over.
  constexpr int kAnswers = 20;
  const std::string filler(500000, 'z');
  auto answerTo = [&](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"s":")" + filler +
           R"("}})";
  };
  ScriptServer server([&](const RecordedRequest& request) {
    return json(answerTo(idOf(request.body)));
  });
  EnvBridge bridge(server.url());
  bridge.options.nonBlockingStdout = true;
  bridge.options.readWhileWriting = false;
  bridge.options.beforeReading = [&] {
    server.waitForAnswers(kAnswers, kPatience);
  };
  bridge.options.timeout = kPatience;
  const RunResult r = bridge.relay(calls(kAnswers));
  std::string expected;
  for (int id = 1; id <= kAnswers; ++id) {
    expected += answerTo(std::to_string(id)) + "\n";
  }
  // Answers may come in any order; each must be there, whole, once.
  EXPECT_EQ(r.out.size(), expected.size());
  const Tally t = tally(r.out);
  EXPECT_EQ(t.lines, kAnswers);
  EXPECT_EQ(t.answers.size(), static_cast<std::size_t>(kAnswers));
  for (int id = 1; id <= kAnswers; ++id) {
    EXPECT_NE(r.out.find(answerTo(std::to_string(id)) + "\n"),
              std::string::npos)
        << id;
  }
}

TEST(IoCore, AnswersEveryRequestWhileNobodyReadsStandardError) {
  // Each failure writes a diagnostic of some 350 bytes: far more than a
  // pipe and the bridge's backlog of diagnostics hold (instrumented builds
  // fill only the pipe). The answers must all come, and the bridge must
  // end.
  constexpr int kRequests = kInstrumented ? 1000 : 4000;
  ScriptServer server([](const RecordedRequest&) {
    return Answer{.status = 500, .body = std::string(400, '!')};
  });
  EnvBridge bridge(server.url());
  bridge.options.readStderr = false;
  bridge.options.timeout = kPatience;
  const RunResult r = bridge.relay(calls(kRequests));
  const Tally t = tally(r.out);
  EXPECT_EQ(t.lines, kRequests);
  EXPECT_EQ(t.errors, kRequests);
  EXPECT_EQ(t.answers.size(), static_cast<std::size_t>(kRequests));
}

TEST(IoCore, KeepsLinesWholeWhenOutputAndErrorShareAPipe) {
  // 2>&1 and a client that reads only once it has written everything:
  // answers and diagnostics come out whole, one writer for the one pipe.
  // Either count fills the pipe many times over.
  constexpr int kRequests = kInstrumented ? 1000 : 3000;
  ScriptServer server([](const RecordedRequest& request) {
    if (std::stoi(idOf(request.body)) % 2 == 0) {
      return Answer{.status = 500, .body = std::string(200, '!')};
    }
    return resultFor(request);
  });
  EnvBridge bridge(server.url());
  bridge.options.readWhileWriting = false;
  bridge.options.timeout = kPatience;
  bridge.shell = "exec \"$0\" 2>&1";
  const RunResult r = bridge.relay(calls(kRequests));
  std::string diagnostic = logged(
      fill(kAnswered, {{"status", "500"}, {"excerpt", std::string(200, '!')}}));
  diagnostic.pop_back();  // The line feed.
  int answers = 0, diagnostics = 0, broken = 0;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const auto end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(r.out.data() + start, end - start);
    if (line == diagnostic) {
      ++diagnostics;
    } else if (line.starts_with(R"({"jsonrpc":"2.0","id":)") &&
               line.ends_with("}")) {
      ++answers;
    } else if (++broken == 1) {
      ADD_FAILURE() << "a line neither an answer nor the diagnostic: "
                    << line.substr(0, 400);
    }
    start = end + 1;
  }
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(diagnostics, kRequests / 2);
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace tessaril::test
