// End-to-end tests of an agent that does not read its standard output for a
// while: the bridge goes on taking its messages (a cancellation among
// them), and what a server sends meanwhile waits in the connection instead
// of in the bridge's memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

TEST(SlowReader, TakesACancellationWhileAnAnswerWaitsForTheAgent) {
  // Far more than a pipe holds: the bridge's write of it waits for the
  // agent.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":{"data":")" +
                          std::string(8 << 20, 'x') + "\"}}";
  ScriptServer server([&](const RecordedRequest& req) {
    if (req.body.find("tools/call") != std::string::npos) return json(big);
    if (idIn(req) == "null") return Answer{.status = 202};
    return resultFor(req);
  });
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.holdStdout();
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
               "\n");
  // The answer has started out; the rest waits for the agent.
  ASSERT_TRUE(bridge.awaitStdout(20s));
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
               R"("params":{"requestId":1}})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
               "\n");
  // Both are read and relayed while the agent still reads nothing.
  EXPECT_TRUE(server.waitForRequests(3, 20s));
  bridge.readStdoutAgain();
  // The answer that was under way goes out whole, then the ping's.
  EXPECT_TRUE(bridge.readLine(20s) == big);
  EXPECT_EQ(bridge.readLine(20s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  bridge.closeStdin();
  const RunResult r = bridge.wait(20s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Counts the repetitions of a flood as the server sends them.
class Flood {
 public:
  explicit Flood(std::size_t count) : count_(count) {}

  // Before repetition `i`: false once all are sent.
  bool next(std::size_t i) {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_ = i;
    moved_.notify_all();
    return i < count_;
  }

  // Until all are sent, or the flood has stood still for `still`; gives
  // how many were sent.
  std::size_t settle(std::chrono::milliseconds still,
                     std::chrono::seconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    std::unique_lock<std::mutex> hold(mutex_);
    while (sent_ < count_ && std::chrono::steady_clock::now() < end) {
      const std::size_t seen = sent_;
      if (!moved_.wait_for(hold, still, [&] { return sent_ != seen; })) break;
    }
    return sent_;
  }

 private:
  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::size_t sent_ = 0;
};

TEST(SlowReader, HoldsAFloodOfEventsBackWhileTheAgentDoesNotRead) {
  // Far more than the bridge may keep for a reader that is not there; an
  // instrumented bridge is slower, and its memory tells nothing.
  const std::size_t flood = std::size_t{kInstrumented ? 24 : 96} << 20;
  struct Case {
    const char* name;
    bool serverStream;  // else the events answer a call
    std::size_t eventBytes;
  };
  const Case cases[] = {
      {"server stream, small events", true, 4 << 10},
      {"server stream, large events", true, 128 << 10},
      {"call, small events", false, 4 << 10},
      {"call, large events", false, 128 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/progress",)"
        R"("params":{"progressToken":"p","progress":1,"pad":")";
    const std::string event =
        head + std::string(c.eventBytes - head.size() - 3, 'p') + "\"}}";
    const std::size_t count = flood / c.eventBytes;
    Flood sending(count);
    std::atomic<bool> flooded{false};
    ScriptServer server(
        [&](const RecordedRequest& req) {
          if (req.body.find("\"initialize\"") != std::string::npos) {
            Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
            a.headers.push_back({"Mcp-Session-Id", "s-1"});
            return a;
          }
          const bool floods =
              c.serverStream ? req.method == "GET"
                             : req.body.find("tools/call") != std::string::npos;
          if (!floods) return Answer{.status = 202};
          // Once: the stream that follows the flood has nothing more.
          if (flooded.exchange(true)) return Answer{.status = 405};
          Answer a{.headers = {{"Content-Type", "text/event-stream"}},
                   .body = "data: " + event + "\n\n",
                   .mode = Answer::Mode::endless};
          a.beforePiece = [&](std::size_t i) { return sending.next(i); };
          return a;
        },
        /*serverStream=*/true);
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    if (c.serverStream) {
      bridge.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                   "\n");
      ASSERT_TRUE(bridge.readLine(20s));
    }
    bridge.holdStdout();
    if (!c.serverStream) {
      bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                   "\n");
    }
    // The server sends until the connection takes no more.
    const std::size_t sent = sending.settle(2s, 60s);
    const auto peak = peakMemory(bridge.pid());
    bridge.readStdoutAgain();
    std::size_t events = 0;
    while (events < count) {
      const auto line = bridge.readLine(60s);
      if (!line || *line != event) break;
      ++events;
    }
    EXPECT_EQ(events, count) << "of which " << sent << " sent while held";
    if (!c.serverStream) {
      EXPECT_EQ(bridge.readLine(20s),
                reply("1", -32000,
                      "Tessaril's event stream ended without an answer for "
                      "this request."));
    }
    bridge.closeStdin();
    const RunResult r = bridge.wait(20s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    if (!kInstrumented && peak && *peak != 0) {
      EXPECT_LT(*peak, flood / 2)
          << "sent while held: " << sent << " of " << count;
    }
  }
}

}  // namespace
}  // namespace tessaril::test
