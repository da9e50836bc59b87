// End-to-end tests of how a run and its requests end when the agent says
// so: with a signal, or by cancelling a request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";

// Opens a session "s-1" and holds every tools/call until the server stops.
Answer sessionServer(const RecordedRequest& req) {
  if (req.body.find("\"initialize\"") != std::string::npos) {
    Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
    a.headers.push_back({"Mcp-Session-Id", "s-1"});
    return a;
  }
  if (req.body.find("tools/call") != std::string::npos) {
    return Answer{.mode = Answer::Mode::never};
  }
  if (req.method == "DELETE") return Answer{.status = 200};
  if (idIn(req) != "null") return resultFor(req);
  return Answer{.status = 202};
}

TEST(Lifecycle, EndsTheSessionWhenAskedToStopBySignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ScriptServer server(sessionServer);
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                 "\n");
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    ASSERT_EQ(kill(bridge.pid(), signal), 0);
    const RunResult r = bridge.wait(10s);
    EXPECT_EQ(r.status, 128 + signal);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  }
}

TEST(Lifecycle, WritesNothingForACancelledRequestAndStopsWaitingForIt) {
  ScriptServer server(sessionServer);
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.write(std::string(kInitialize) + "\n");
  ASSERT_TRUE(bridge.readLine(10s));
  bridge.write(R"({"jsonrpc":"2.0","id":"call","method":"tools/call"})"
               "\n");
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  bridge.write(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
      R"("params":{"requestId":"call","reason":"the user stopped it"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n");
  EXPECT_EQ(bridge.readLine(10s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  bridge.closeStdin();
  // The end of input does not wait for the cancelled call's time-out.
  const RunResult r = bridge.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The cancellation went to the server too, in whatever order beside the
  // ping.
  const auto requests = server.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.body.find("notifications/cancelled") != std::string::npos;
  }));
}

TEST(Lifecycle, ChecksAServerThatAnswersOnlyWithinASession) {
  ScriptServer server([](const RecordedRequest& req) {
    if (req.method == "DELETE") return Answer{.status = 200};
    if (!req.header("Mcp-Session-Id")) {
      if (req.body.find("\"initialize\"") == std::string::npos) {
        return json(R"({"jsonrpc":"2.0","error":{"code":-32000,)"
                    R"("message":"Bad Request: No valid session ID"},)"
                    R"("id":null})",
                    400);
      }
      return sessionServer(req);
    }
    if (req.body.find("tools/list") != std::string::npos) {
      return events({R"({"jsonrpc":"2.0","id":)" + idIn(req) +
                     R"(,"result":{"tools":[{"name":"a"}]}})"});
    }
    return Answer{.status = 202};
  });
  Bridge setup(server.url());
  const RunResult r = setup.check();
  EXPECT_EQ(r.out, "ok: 1 tools at " + server.url() + ", token from " +
                       setup.configPath() + "\n");
  EXPECT_EQ(r.status, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[1].body.find("\"initialize\""), std::string::npos);
  EXPECT_NE(requests[2].body.find("notifications/initialized"),
            std::string::npos);
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[3].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[4].method, "DELETE");
}

TEST(Lifecycle, OpensANewSessionWhenTheServerForgotTheOldOne) {
  // After a restart the server knows no session, and speaks `version`.
  // It refuses the old session with 404 as MCP says, or with the 400 of
  // servers made from the SDK's examples.
  struct Case {
    std::string version;
    bool reopens;
    int refusal;
    std::string message;
  };
  const Case cases[] = {
      {"2025-06-18", true, 404, "Session not found"},
      {"2024-11-05", false, 404, "Session not found"},
      {"2025-06-18", true, 400, "Bad Request: No valid session ID provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.refusal));
    std::atomic<int> generation{1};
    ScriptServer server([&](const RecordedRequest& req) {
      const std::string current = "s-" + std::to_string(generation.load());
      const auto session = req.header("Mcp-Session-Id");
      if (session && *session != current) {
        return json(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":")" +
                        c.message + R"("},"id":null})",
                    c.refusal);
      }
      if (req.body.find("\"initialize\"") != std::string::npos) {
        Answer a = resultFor(
            req, R"({"protocolVersion":")" +
                     (generation == 1 ? "2025-06-18" : c.version) + "\"}");
        a.headers.push_back({"Mcp-Session-Id", current});
        return a;
      }
      if (req.method == "DELETE" || idIn(req) == "null") {
        return Answer{.status = 202};
      }
      return resultFor(req, R"({"session":")" + current + "\"}");
    });
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n" +
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                 "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    // Both answered in the first session before it is forgotten.
    ASSERT_TRUE(server.waitForAnswers(2, 10s));
    generation = 2;  // the browser restarted
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                 "\n");
    const std::string lost =
        "Tessaril's MCP session ended (the browser may have restarted), and "
        "tessaril-mcp could not open a new one like it. Start the session "
        "again.";
    EXPECT_EQ(bridge.readLine(10s),
              c.reopens
                  ? R"({"jsonrpc":"2.0","id":1,"result":{"session":"s-2"}})"
                  : reply("1", -32000, lost));
    bridge.closeStdin();
    const RunResult r = bridge.wait(10s);
    EXPECT_EQ(r.out, "");
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 5u);
    // The agent's own initialize again, with the bridge's id and no stale
    // session.
    EXPECT_NE(requests[3].body.find("\"tessaril-mcp-reopen\""),
              std::string::npos);
    EXPECT_FALSE(requests[3].header("Mcp-Session-Id"));
    if (c.reopens) {
      EXPECT_EQ(r.err,
                "tessaril-mcp: Tessaril's MCP session ended (the browser may "
                "have restarted); tessaril-mcp opened a new one.\n");
      ASSERT_EQ(requests.size(), 7u);
      EXPECT_NE(requests[4].body.find("notifications/initialized"),
                std::string::npos);
      EXPECT_EQ(requests[5].header("Mcp-Session-Id"), "s-2");
      EXPECT_EQ(requests[6].method, "DELETE");
      EXPECT_EQ(requests[6].header("Mcp-Session-Id"), "s-2");
    } else {
      EXPECT_EQ(r.err, "tessaril-mcp: " + lost + "\n");
    }
  }
}

}  // namespace
}  // namespace tessaril::test
