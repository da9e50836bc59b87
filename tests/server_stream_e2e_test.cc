// End-to-end tests of what reaches the agent without a request waiting for
// it: the server's own stream, across a session's life, and the answers to
// notifications. Only the server's requests and notifications pass.
#include <gtest/gtest.h>

#include <atomic>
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

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
constexpr std::string_view kChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

std::string dropped(std::string_view answer) {
  return logged(fill(kUnpairedAnswer, {{"answer", answer}}));
}

// Opens session "s-1" and answers every other request with its result;
// `get` answers the server's own stream.
ScriptServer::Handler sessionServer(
    std::function<Answer(const RecordedRequest&)> get) {
  return [get](const RecordedRequest& req) {
    if (req.method == "GET") return get(req);
    if (req.method == "DELETE" || idIn(req) == "null") {
      return Answer{.status = 202};
    }
    Answer a = resultFor(req);
    if (req.body.find("\"initialize\"") != std::string::npos) {
      a.headers.push_back({"Mcp-Session-Id", "s-1"});
    }
    return a;
  };
}

TEST(ServerStream, PassesOnlyTheServersOwnMessages) {
  // Answers on the server's stream: one for a request answered already,
  // one for an id the agent never sent.
  const std::string again = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string never = R"({"jsonrpc":"2.0","id":99,"result":{}})";
  Gate answered;
  std::atomic<int> gets{0};
  ScriptServer server(
      sessionServer([&](const RecordedRequest&) {
        if (++gets > 1) return Answer{.status = 405};
        return events({again, never, std::string(kChanged)},
                      [&](std::size_t i) { return i > 0 || answered.wait(); });
      }),
      /*serverStream=*/true);
  OpensOnExit release(answered);
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.write(std::string(kInitialize) + "\n");
  ASSERT_TRUE(bridge.readLine(10s));
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
               "\n");
  EXPECT_EQ(bridge.readLine(10s), again);
  answered.open();
  EXPECT_EQ(bridge.readLine(10s), kChanged);
  bridge.closeStdin();
  const RunResult r = bridge.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dropped(again) + dropped(never));
}

TEST(ServerStream, PassesOnlyTheServersOwnMessagesAnsweringANotification) {
  const std::string stray = R"({"jsonrpc":"2.0","id":5,"result":{}})";
  ScriptServer server([&](const RecordedRequest&) {
    return events({stray, std::string(kChanged)});
  });
  Bridge setup(server.url());
  // The input stays open until the events are out: once it ends, the
  // bridge reads a notification's stream only while events keep coming,
  // which a busy machine may not manage.
  LiveBridge bridge(setup);
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  EXPECT_EQ(bridge.readLine(patience(10s)), kChanged);
  bridge.closeStdin();
  const RunResult r = bridge.wait(patience(10s));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dropped(stray));
}

TEST(ServerStream, OpensTheStreamAgainWhenItEndsBeforeItsFirstEvent) {
  // Only a 405, or a 2xx answer that is no stream, says there is none.
  struct Case {
    std::string name;
    Answer first;
  };
  const Case cases[] = {
      {"a stream that ends at once", events({})},
      {"a stream cut after its header fields",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"}},
      {"a server error", Answer{.status = 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> gets{0};
    ScriptServer server(sessionServer([&](const RecordedRequest&) {
                          switch (++gets) {
                            case 1:
                              return c.first;
                            case 2:
                              return events({std::string(kChanged)});
                            default:
                              return Answer{.status = 405};
                          }
                        }),
                        /*serverStream=*/true);
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    EXPECT_EQ(bridge.readLine(10s), kChanged);
    bridge.closeStdin();
    EXPECT_EQ(bridge.wait(10s).status, 0);
  }
}

TEST(ServerStream, FollowsTheNewSessionOnceTheOldOneIsForgotten) {
  // The first session's stream stays open, silent; then the server
  // forgets that session.
  std::atomic<int> generation{1};
  Gate held;
  ScriptServer server(
      [&](const RecordedRequest& req) {
        const std::string current = "s-" + std::to_string(generation.load());
        const auto session = req.header("Mcp-Session-Id");
        if (req.method == "GET") {
          return session == "s-1" ? heldOpen({}, &held) : Answer{.status = 405};
        }
        if (session && *session != current) {
          return json(R"({"jsonrpc":"2.0","error":{"code":-32001,)"
                      R"("message":"Session not found"},"id":null})",
                      404);
        }
        if (req.method == "DELETE" || idIn(req) == "null") {
          return Answer{.status = 202};
        }
        Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
        if (req.body.find("\"initialize\"") != std::string::npos) {
          a.headers.push_back({"Mcp-Session-Id", current});
        }
        return a;
      },
      /*serverStream=*/true);
  OpensOnExit release(held);
  auto requestsLike = [&](std::string_view method, std::string_view session) {
    int n = 0;
    for (const auto& req : server.requests()) {
      n += req.method == method && req.header("Mcp-Session-Id") == session;
    }
    return n;
  };
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.write(std::string(kInitialize) + "\n");
  ASSERT_TRUE(bridge.readLine(10s));
  ASSERT_TRUE(server.waitForRequests(2, 10s));  // the initialize and the GET
  generation = 2;
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
               "\n");
  EXPECT_EQ(
      bridge.readLine(10s),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
  // The new session's stream is asked for, and the old session ended.
  // initialize, GET, refused call, initialize, initialized, call, GET,
  // DELETE, in some order after the refusal.
  EXPECT_TRUE(server.waitForRequests(8, 10s));
  EXPECT_EQ(requestsLike("GET", "s-2"), 1);
  EXPECT_EQ(requestsLike("DELETE", "s-1"), 1);
  bridge.closeStdin();
  EXPECT_EQ(bridge.wait(10s).status, 0);
  EXPECT_EQ(requestsLike("GET", "s-1"), 1);
  EXPECT_EQ(requestsLike("DELETE", "s-2"), 1);
}

}  // namespace
}  // namespace tessaril::test
