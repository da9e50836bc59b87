// End-to-end tests of how the relay moves messages: several in flight at
// once, the initialize barrier, input from files and devices, a reader that
// comes late, dropped connections, odd line endings and large answers. The
// real binary against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

TEST(Relay, RelaysConcurrentlyAndAnswersInCompletionOrder) {
  ScriptServer server([](const RecordedRequest& req) {
    const bool slow = req.body.find("\"slow\"") != std::string::npos;
    Answer a = json(slow ? R"({"id":"slow"})" : R"({"id":"fast"})");
    a.delay = slow ? 800ms : 100ms;
    return a;
  });
  Bridge setup(server.url());
  const RunResult r = setup.relay(lines(
      {R"({"id":"slow","method":"m"})", R"({"id":"fast","method":"m"})"}));
  EXPECT_EQ(r.out, "{\"id\":\"fast\"}\n{\"id\":\"slow\"}\n");
  EXPECT_EQ(server.maxInFlight(), 2);
}

TEST(Relay, KeepsThousandsOfSlowRequestsInFlightAtOnce) {
  constexpr int kRequests = 1000;
  // No request is answered before all of them have arrived (or 30 s have
  // passed), so they can all be answered only if all are in flight at once.
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  ScriptServer server([&](const RecordedRequest& req) {
    std::unique_lock<std::mutex> hold(mutex);
    ++count;
    arrived.notify_all();
    arrived.wait_for(hold, 30s, [&] { return count >= kRequests; });
    return resultFor(req);
  });
  Bridge setup(server.url());
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    input += R"({"method":"m","id":)" + std::to_string(i) + "}\n";
  }
  setup.options.timeout = 90s;
  const RunResult r = setup.relay(input);
  EXPECT_EQ(server.maxInFlight(), kRequests);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRequests);
  EXPECT_EQ(r.err, "");
}

TEST(Relay, RelaysInitializeAloneAfterEverythingBeforeIt) {
  // When each request arrived: the "initialize" may only go out once the
  // slow answer before it is in, half a second later, and what follows it
  // only after its own answer.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ScriptServer server([&](const RecordedRequest& req) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    Answer a = resultFor(req);
    if (req.body.find("\"slow\"") != std::string::npos) a.delay = 500ms;
    if (req.body.find("initi") != std::string::npos) a.delay = 300ms;
    return a;
  });
  Bridge setup(server.url());
  // The method is known by its value, however it is escaped.
  setup.relay(lines({R"({"id":"slow","method":"m"})",
                     R"({"id":2,"method":"initi\u0061lize","params":{}})",
                     R"({"id":3,"method":"m"})"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("slow"), std::string::npos);
  EXPECT_NE(requests[1].body.find("initi"), std::string::npos);
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 500ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 300ms);
}

TEST(Relay, ReadsInputFromAFileOrADevice) {
  // A regular file is always ready; /dev/null is a device, which macOS's
  // poll refuses, so it is read by a thread of its own. Both are read
  // straight through, the initialize barrier included.
  ScriptServer server([](const RecordedRequest& req) {
    if (idIn(req) == "null") return Answer{.status = 202};
    Answer a = resultFor(req);
    if (req.body.find("initialize") != std::string::npos) {
      a.headers.push_back({"Mcp-Session-Id", "s-1"});
    }
    return a;
  });
  Bridge setup(server.url());
  setup.options.inputFile = setup.dir.write(
      "input.jsonl",
      lines({R"({"id":1,"method":"initialize","params":{}})",
             R"({"method":"notifications/initialized"})",
             R"({"id":2,"method":"m"})", R"({"id":3,"method":"m"})"}));
  const RunResult r = setup.relay("");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  EXPECT_EQ(r.err, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);  // the DELETE last
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].body, "");
  EXPECT_FALSE(requests[4].header("Content-Length").has_value() &&
               requests[4].header("Content-Length") != "0");

  setup.options.inputFile = "/dev/null";
  const RunResult empty = setup.relay("");
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(Relay, ReadsOnWhileTheAgentWritesEverythingBeforeReading) {
  // Far more requests, answers and diagnostics than the pipes hold, from a
  // client that reads nothing until it has written everything: the bridge
  // must go on reading while its output waits.
  ScriptServer server([](const RecordedRequest& req) {
    if (req.body.find("\"fail\"") != std::string::npos) {
      Answer a = json("not json at all", 500);
      return a;
    }
    return resultFor(req, R"({"content":[]})");
  });
  Bridge setup(server.url());
  constexpr int kRequests = 4000;
  const std::string padding(100, 'p');
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":")" + (i % 2 == 0 ? "ok" : "fail") +
             R"(","params":{"pad":")" + padding + "\"}}\n";
  }
  setup.options.readWhileWriting = false;
  // An instrumented bridge and server take half a minute for this alone,
  // and on a machine busy with other tests, a burst this large keeps some
  // exchanges waiting for the server longer than the bridge's own minute.
  setup.options.timeout = patience(60s);
  setup.options.env["TESSARIL_MCP_TIMEOUT"] =
      std::to_string(patience(60s).count());
  const RunResult r = setup.relay(input);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRequests);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), kRequests / 2);
}

TEST(Relay, ReconnectsWhenTheServerDropsAnIdleConnection) {
  // Each connection is closed after its answer without a word, so the
  // bridge learns of it while the connection lies idle.
  ScriptServer server([](const RecordedRequest& req) {
    Answer a = resultFor(req);
    a.headers.push_back({"Connection", "keep-alive"});
    a.closeAfter = true;
    return a;
  });
  Bridge setup(server.url());
  LiveBridge child(setup);
  for (int i = 0; i < 5; ++i) {
    child.write(R"({"method":"m","id":)" + std::to_string(i) + "}\n");
    EXPECT_EQ(child.readLine(10s), R"({"jsonrpc":"2.0","id":)" +
                                       std::to_string(i) + R"(,"result":{}})");
    std::this_thread::sleep_for(50ms);
  }
  const RunResult r = child.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.connections(), 5);
}

TEST(Relay, DropsBlankLinesAndTakesCrlfAndALastLineWithoutLineFeed) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  Bridge setup(server.url());
  const RunResult r = setup.relay(
      "\n \t\n\r\n\xC2\xA0\xE2\x80\xA8\n"
      R"({"method":"a"})"
      "\r\n"
      R"(  {"method":"b"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> bodies = {requests[0].body, requests[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{R"(  {"method":"b"})",
                                              R"({"method":"a"})"}));
  EXPECT_EQ(r.out, "{}\n{}\n");
}

TEST(Relay, ReplacesIllFormedUtf8BeforePosting) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  Bridge setup(server.url());
  setup.relay("{\"method\":\"a\xFF\"}\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{\"method\":\"a\xEF\xBF\xBD\"}");
}

// Large answers are re-encoded away from the HTTP session's threads; the
// bridge must still end cleanly right after the last of them.
TEST(Relay, RelaysSeveralLargeAnswersAtOnce) {
  const std::string data(100000, 'x');
  ScriptServer server([&](const RecordedRequest&) {
    return json(R"({"id":1,"result":{"data":")" + data + "\"}}");
  });
  Bridge setup(server.url());
  std::string input;
  for (int i = 0; i < 8; ++i)
    input += R"({"id":1,"method":"tools/list"})"
             "\n";
  const RunResult r = setup.relay(input);
  const std::string line = R"({"id":1,"result":{"data":")" + data + "\"}}\n";
  std::string all;
  for (int i = 0; i < 8; ++i) all += line;
  EXPECT_TRUE(r.out == all);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessaril::test
