// End-to-end tests of answers that come as event streams: each event goes
// to the agent as soon as it is complete, a stream that breaks is resumed
// once, and every request still gets exactly one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/held.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgress =
    R"({"jsonrpc":"2.0","method":"notifications/progress",)"
    R"("params":{"progressToken":"p","progress":1}})";

TEST(Stream, WritesEachEventAsSoonAsItIsComplete) {
  Gate gate;
  ScriptServer server([&](const RecordedRequest& req) {
    Answer a = events({}, [&](std::size_t i) { return i < 3 || gate.wait(); });
    // A comment and a priming event with an id and no data first, then a
    // notification, then the answer split over two data lines.
    a.pieces = {": keep-alive\n\n", "id: e0\ndata:\n\n",
                "data: " + std::string(kProgress) + "\r\n\r\n",
                "id: e1\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + idIn(req) +
                    ",\ndata: \"result\":{}}\n\n"};
    return a;
  });
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
               "\n");
  // The answer is held back until the notification has been read.
  EXPECT_EQ(bridge.readLine(10s), kProgress);
  gate.open();
  EXPECT_EQ(bridge.readLine(10s), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  bridge.closeStdin();
  const RunResult r = bridge.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Stream, AnswersWhatTheStreamLeftUnanswered) {
  ScriptServer server([](const RecordedRequest& req) {
    if (req.method == "GET") return Answer{.status = 405};
    return events({std::string(kProgress)});
  });
  Bridge setup(server.url());
  const std::string said =
      "Tessaril's event stream ended without an answer for this request.";
  const RunResult r = setup.relay(lines({R"({"id":4,"method":"m"})"}));
  EXPECT_EQ(r.out,
            std::string(kProgress) + "\n" + reply("4", -32000, said) + "\n");
  EXPECT_EQ(r.err, logged(said));
}

TEST(Stream, ResumesABrokenStreamOnceFromItsLastEvent) {
  // The id counts once its event is complete: a stream broken inside an
  // event resumes before that event.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // then the stream breaks
  };
  const std::string progress = "id: e7\ndata: " + std::string(kProgress);
  const Case cases[] = {
      {"between events", {progress + "\n\n"}},
      {"inside an event",
       {progress + "\n\n", "id: e8\ndata: {\"jsonrpc\":\"2.0\",\n"}},
  };
  const std::string answer =
      R"({"jsonrpc":"2.0","id":9,"result":{"late":true}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method == "GET") {
        return events({req.header("Last-Event-ID") == "e7" ? answer : ""});
      }
      Answer a = events({});
      a.pieces = c.pieces;
      a.pieces.push_back("never sent");
      const std::size_t sent = c.pieces.size();
      a.beforePiece = [sent](std::size_t i) { return i < sent; };
      return a;
    });
    Bridge setup(server.url());
    const RunResult r = setup.relay(lines({R"({"id":9,"method":"m"})"}));
    EXPECT_EQ(r.out, std::string(kProgress) + "\n" + answer + "\n");
    EXPECT_EQ(r.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Last-Event-ID"), "e7");
    EXPECT_EQ(requests[1].body, "");
  }
}

TEST(Stream, SaysAtOnceThatAStreamCannotBeResumedWithItsId) {
  // An id that cannot go in a header line: without it the GET would ask
  // for the server's own stream, and the request would wait in vain.
  const std::string said =
      "Tessaril's event stream ended without an answer for this request.";
  const std::vector<std::vector<std::string>> cases = {
      {"id: a\tb\n"},
      {"id: " + std::string(4096, 'i') + "\n"},
      {"id: " + std::string(4000, 'i'), std::string(200, 'i') + "\n"},
  };
  for (const auto& idLines : cases) {
    SCOPED_TRACE(idLines.front().substr(0, 10));
    ScriptServer server(
        [&](const RecordedRequest& req) {
          if (req.method == "GET") return Answer{.mode = Answer::Mode::never};
          Answer a = events({});
          a.pieces = idLines;
          a.pieces.push_back("data: " + std::string(kProgress) + "\n\n");
          a.pieces.push_back("never sent");
          const std::size_t sent = a.pieces.size() - 1;
          a.beforePiece = [sent](std::size_t i) { return i < sent; };
          return a;
        },
        /*serverStream=*/true);
    Bridge setup(server.url());
    setup.options.timeout = 15s;
    const RunResult r = setup.relay(lines({R"({"id":4,"method":"m"})"}));
    EXPECT_EQ(r.out,
              std::string(kProgress) + "\n" + reply("4", -32000, said) + "\n");
    EXPECT_EQ(r.err, logged(said));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(Stream, SkipsAByteOrderMarkSplitOverTwoReads) {
  ScriptServer server([](const RecordedRequest& req) {
    Answer a = events({});
    a.pieces = {"\xEF\xBB",
                "\xBF"
                "data: " +
                    resultFor(req).body + "\n\n"};
    return a;
  });
  Bridge setup(server.url());
  const RunResult r = setup.relay(lines({R"({"id":5,"method":"m"})"}));
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":5,"result":{}})"
                   "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Stream, ClosesAStreamOnceItsRequestsAreAnswered) {
  // The server keeps every answer's stream open after the answer, silent
  // or with comments. The message after an initialize goes out at once,
  // and the end of input ends the run, also when the answer is large
  // enough to be written from the work queue.
  struct Case {
    std::string name;
    bool silent;
    std::size_t size;  // of the call's result
  };
  const Case cases[] = {
      {"silent", true, 0},
      {"with comments", false, 0},
      {"silent, after a large answer", true, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result =
        c.size == 0 ? "{}" : R"({"data":")" + std::string(c.size, 'x') + "\"}";
    Gate held;
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method == "DELETE") return Answer{.status = 200};
      if (idIn(req) == "null") return Answer{.status = 202};
      const bool initialize =
          req.body.find("\"initialize\"") != std::string::npos;
      Answer a = heldOpen({resultFor(req, initialize ? "{}" : result).body},
                          c.silent ? &held : nullptr);
      if (initialize) a.headers.push_back({"Mcp-Session-Id", "s-1"});
      return a;
    });
    OpensOnExit release(held);
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                 "\n");
    EXPECT_EQ(bridge.readLine(10s), R"({"jsonrpc":"2.0","id":0,"result":{}})");
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                 "\n");
    EXPECT_TRUE(bridge.readLine(10s) ==
                R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
    bridge.closeStdin();
    const RunResult r = bridge.wait(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "DELETE");
  }
}

TEST(Stream, EndsANotificationsStreamOnceTheInputHasEnded) {
  // A server may answer a notification with a stream that it keeps open
  // for messages of its own. While the agent writes, they reach it; once
  // it has ended its input, they would reach nobody, and the run ends
  // rather than wait for the stream.
  constexpr std::string_view kProgress =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with comments");
    Gate held;
    ScriptServer server([&](const RecordedRequest&) {
      return heldOpen({std::string(kProgress)}, silent ? &held : nullptr);
    });
    OpensOnExit release(held);
    Bridge setup(server.url());
    setup.options.env["TESSARIL_MCP_TIMEOUT"] = "900";
    LiveBridge bridge(setup);
    bridge.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                 "\n");
    EXPECT_EQ(bridge.readLine(10s), kProgress);
    bridge.closeStdin();
    const RunResult r = bridge.wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(Stream, KeepsTheConnectionOfAStreamThatEndsAfterItsAnswer) {
  ScriptServer server(
      [](const RecordedRequest& req) { return events({resultFor(req).body}); });
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  for (int id = 1; id <= 4; ++id) {
    bridge.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"m"})"
                 "\n");
    EXPECT_EQ(
        bridge.readLine(10s),
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  }
  bridge.closeStdin();
  EXPECT_EQ(bridge.wait(10s).status, 0);
  // One, but a busy machine may delay a stream's end past the moment of
  // silence after which the bridge ends it itself.
  EXPECT_LE(server.connections(), 2);
}

TEST(Stream, FollowsTheServersOwnStreamOnceASessionIsOpen) {
  constexpr std::string_view kChanged =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  ScriptServer server(
      [&](const RecordedRequest& req) {
        if (req.method == "GET") {
          // Once from the start, then from its last event; then no more.
          if (req.header("Last-Event-ID")) return Answer{.status = 405};
          Answer a = events({});
          a.pieces = {"id: g1\ndata: " + std::string(kChanged) + "\n\n"};
          return a;
        }
        Answer a = resultFor(req);
        if (req.body.find("\"initialize\"") != std::string::npos) {
          a.headers.push_back({"Mcp-Session-Id", "s-1"});
        }
        return a;
      },
      /*serverStream=*/true);
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
               "\n");
  EXPECT_EQ(bridge.readLine(10s), R"({"jsonrpc":"2.0","id":0,"result":{}})");
  EXPECT_EQ(bridge.readLine(10s), kChanged);
  ASSERT_TRUE(server.waitForRequests(3, 10s));
  bridge.closeStdin();
  const RunResult r = bridge.wait(10s);
  EXPECT_EQ(r.status, 0);
  std::vector<RecordedRequest> gets;
  for (const auto& req : server.requests()) {
    if (req.method == "GET") gets.push_back(req);
  }
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Mcp-Session-Id"), "s-1");
  EXPECT_FALSE(gets[0].header("Last-Event-ID"));
  EXPECT_EQ(gets[1].header("Last-Event-ID"), "g1");
}

TEST(Stream, KeepsTheOrderOfEventsWhenALargeOneIsHandedOver) {
  const std::string big(300000, 'x');
  const std::string result =
      R"({"jsonrpc":"2.0","id":3,"result":{"data":")" + big + "\"}}";
  const std::string after =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  ScriptServer server([&](const RecordedRequest&) {
    return events({std::string(kProgress), result, after});
  });
  Bridge setup(server.url());
  const RunResult r = setup.relay(lines({R"({"id":3,"method":"m"})"}));
  EXPECT_TRUE(r.out ==
              std::string(kProgress) + "\n" + result + "\n" + after + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessaril::test
