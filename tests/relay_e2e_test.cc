// End-to-end tests of the message loop and the relay: the real binary
// against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

std::string noBody(int status) {
  return fill(kNoBody, {{"status", std::to_string(status)}});
}

std::string answered(int status, std::string_view excerpt) {
  return fill(kAnswered,
              {{"status", std::to_string(status)}, {"excerpt", excerpt}});
}

struct OutcomeCase {
  const char* name;
  Answer answer;
  std::string line;
  std::string out;      // {dir} stands for the data folder
  std::string message;  // on stderr, if any; {dir} as in `out`
};

TEST(Relay, TurnsEachAnswerIntoItsOutcome) {
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"m"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"n"})";
  std::string longBody(299, 'x');
  longBody += "\xC3\xA9 and more after byte 300";
  auto failed = [](std::string_view message) {
    return reply("7", -32000, message) + "\n";
  };
  const std::string refused =
      fill(kTokenRefused, {{"source", "from {dir}/mcp.json"}});
  const std::string cut = std::string(299, 'x') + "\xEF\xBF\xBD";
  const std::vector<OutcomeCase> cases = {
      {"answer", json("{\n  \"id\": 7,\n  \"u\": \"a\\/b\"\n}\n"), request,
       "{\"id\":7,\"u\":\"a/b\"}\n", ""},
      {"403 with a JSON body is an answer", json(R"({"id":7})", 403), request,
       "{\"id\":7}\n", ""},
      {"answer to a notification", json("[]"), note, "[]\n", ""},
      {"bare number line is posted", json(R"({"ok":1})"), " 42 ",
       "{\"ok\":1}\n", ""},
      {"401 whatever the body", json(R"({"id":7,"result":{}})", 401), request,
       reply("7", -32001, refused) + "\n", refused},
      {"202 accepts a request", Answer{.status = 202}, request, "", ""},
      {"202 accepts a notification", Answer{.status = 202}, note, "", ""},
      {"200 without body for a notification", Answer{.status = 200}, note, "",
       ""},
      {"200 without body for a request", Answer{.status = 200}, request,
       failed(noBody(200)), noBody(200)},
      {"500 without body for a notification", Answer{.status = 500}, note, "",
       noBody(500)},
      {"HTML page", Answer{.status = 403, .body = "\n  <html>denied</html>\n"},
       request, failed(answered(403, "<html>denied</html>")),
       answered(403, "<html>denied</html>")},
      {"blanks only", Answer{.body = " \n \n"}, request,
       failed(answered(200, "")), answered(200, "")},
      {"bare JSON string", json(R"("text")"), request,
       failed(answered(200, R"(\"text\")")), answered(200, "\"text\"")},
      {"event stream",
       Answer{.headers = {{"Content-Type", "text/event-stream"}},
              .body = "event: message\ndata: {\"id\":7}\n\n"},
       request, failed(answered(200, R"(event: message\ndata: {\"id\":7})")),
       answered(200, "event: message\ndata: {\"id\":7}")},
      {"excerpt cut at byte 300", Answer{.status = 500, .body = longBody},
       request, failed(answered(500, cut)), answered(500, cut)},
      {"redirect is not followed",
       Answer{.status = 307, .headers = {{"Location", "http://127.0.0.1:1/x"}}},
       request, failed(noBody(307)), noBody(307)},
      {"answer cut short",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":"},
       request, failed(answered(200, R"({\"id\":)")),
       answered(200, "{\"id\":")},
      {"chunked answer",
       Answer{.body = R"({"id":7,"chunked":true})",
              .mode = Answer::Mode::chunked},
       request, "{\"id\":7,\"chunked\":true}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Bridge bridge(server.url());
    const RunResult r = bridge.relay(c.line + "\n");
    EXPECT_EQ(r.out, fill(c.out, {{"dir", bridge.dir.path()}}));
    EXPECT_EQ(r.err,
              c.message.empty()
                  ? ""
                  : logged(fill(c.message, {{"dir", bridge.dir.path()}})));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, c.line);
  }
}

TEST(Relay, AnswersInTheServersPlaceWhenItCannotBeReached) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  const std::string url = server.url();
  server.stop();
  Bridge setup(url);
  const RunResult r = setup.relay(lines(
      {R"([{"id":1,"method":"a"},{"method":"n"},{"id":"two","method":"b"}])",
       R"({"method":"only a notification"})"}));
  const std::string message =
      fill(kNotAnswering, {{"url", url}, {"reason", "connection refused"}});
  EXPECT_EQ(r.out, reply("1", -32000, message) + "\n" +
                       reply(R"("two")", -32000, message) + "\n");
  EXPECT_EQ(r.err, logged(message) + logged(message));
}

TEST(Relay, AnswersParseErrorsAndConfigurationProblemsWithoutAsking) {
  Bridge setup;  // No mcp.json.
  const RunResult r = setup.relay(
      lines({"not json", R"({"id":[1,{"a":"b/c"}],"method":"m"})"}));
  const std::string problem = fill(kCannotRead, {{"path", setup.configPath()}});
  // Both relays run at once, so either reply may come first.
  const std::string parseError = reply("null", -32700, kParseError);
  const std::string refused = reply(R"([1,{"a":"b/c"}])", -32000, problem);
  EXPECT_TRUE(r.out == parseError + "\n" + refused + "\n" ||
              r.out == refused + "\n" + parseError + "\n")
      << r.out;
  EXPECT_EQ(r.err, logged(problem));
}

TEST(Relay, SendsTheHeadersAndFollowsTheSession) {
  ScriptServer server([](const RecordedRequest& req) {
    if (req.method == "DELETE") return Answer{.status = 200};
    if (req.body.find("\"initialize\"") != std::string::npos) {
      Answer a = json(
          R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
      a.headers.push_back({"mcp-session-id", "sess-1"});
      return a;
    }
    return json(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  });
  Bridge setup(server.url());
  const std::string first = R"({"jsonrpc":"2.0","method":"early"})";
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string later = R"(  {"jsonrpc":"2.0","id":2,"method":"ping"})";
  setup.relay(lines({first, init, later}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/mcp");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(req.header("User-Agent"), "tessaril-mcp/0.2.0");
    EXPECT_EQ(req.count("Expect"), 0u);
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, first);
  EXPECT_EQ(requests[0].count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(requests[0].count("MCP-Protocol-Version"), 0u);
  EXPECT_EQ(requests[1].body, init);
  EXPECT_EQ(requests[1].count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(requests[2].body, later);
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(requests[2].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "sess-1");
}

TEST(Relay, CapturesTheSessionOnlyFromAResultToASingleInitialize) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // to the initialize lines, in order
    std::vector<std::optional<std::string>> sessions;  // their session header
    std::string input;
    std::optional<std::string>
        deleted;  // the DELETE's session; none: no DELETE
  };
  const std::string init = R"({"id":1,"method":"initialize"})"
                           "\n";
  const std::string result = R"({"id":1,"result":{}})";
  const std::vector<Case> cases = {
      {"an error answer keeps the session",
       {result, R"({"id":1,"error":{"code":1,"message":"m"}})"},
       {"s-1", "s-2"},
       init + init,
       "s-1"},
      {"a result without the header clears it",
       {result, result},
       {"s-1", std::nullopt},
       init + init,
       std::nullopt},
      {"an empty session id is still one", {result}, {""}, init, ""},
      {"initialize inside a batch captures nothing",
       {"[" + result + "]"},
       {"s-1"},
       "[" + init.substr(0, init.size() - 1) + "]\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> next = 0;
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method == "DELETE") return Answer{.status = 200};
      const std::size_t i = next++;
      Answer a = json(c.answers[i]);
      if (c.sessions[i])
        a.headers.push_back({"Mcp-Session-Id", *c.sessions[i]});
      return a;
    });
    Bridge setup(server.url());
    setup.relay(c.input);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const bool deleted = requests.back().method == "DELETE";
    EXPECT_EQ(deleted, c.deleted.has_value());
    if (deleted && c.deleted) {
      EXPECT_EQ(requests.back().header("Mcp-Session-Id"), *c.deleted);
    }
  }
}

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
  ScriptServer server([&](const RecordedRequest&) {
    std::unique_lock<std::mutex> hold(mutex);
    ++count;
    arrived.notify_all();
    arrived.wait_for(hold, 30s, [&] { return count >= kRequests; });
    return json(R"({"ok":true})");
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
  // When each request arrived: the line with the marker may only go out
  // once the slow answer before it is in, half a second later.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ScriptServer server([&](const RecordedRequest& req) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    Answer a = json(R"({"id":1,"result":{}})");
    if (req.body.find("\"slow\"") != std::string::npos) a.delay = 500ms;
    if (req.body.find("tools/call") != std::string::npos) a.delay = 300ms;
    return a;
  });
  Bridge setup(server.url());
  // The marker also matches a tool named initialize inside params. What
  // follows it waits for its answer.
  setup.relay(
      lines({R"({"id":"slow","method":"m"})",
             R"({"id":2,"method":"tools/call","params":{"name":"initialize"}})",
             R"({"id":3,"method":"m"})"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("slow"), std::string::npos);
  EXPECT_NE(requests[1].body.find("tools/call"), std::string::npos);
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
    Answer a = json(R"({"id":1,"result":{}})");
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
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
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
    return json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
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
  // An instrumented bridge and server take half a minute for this alone.
  setup.options.timeout = kInstrumented ? 240s : 60s;
  const RunResult r = setup.relay(input);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRequests);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), kRequests / 2);
}

TEST(Relay, ReconnectsWhenTheServerDropsAnIdleConnection) {
  // Each connection is closed after its answer without a word, so the
  // bridge learns of it while the connection lies idle.
  ScriptServer server([](const RecordedRequest&) {
    Answer a = json(R"({"ok":true})");
    a.headers.push_back({"Connection", "keep-alive"});
    a.closeAfter = true;
    return a;
  });
  Bridge setup(server.url());
  LiveBridge child(setup);
  for (int i = 0; i < 5; ++i) {
    child.write(R"({"method":"m","id":)" + std::to_string(i) + "}\n");
    EXPECT_EQ(child.readLine(10s), R"({"ok":true})");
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

TEST(Relay, NeverGoesThroughAProxy) {
  Listener proxy;
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  Bridge setup(server.url());
  const std::string proxyUrl =
      "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setup.options.env[name] = proxyUrl;
  }
  setup.options.env["NO_PROXY"] = "";
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"m"})"}));
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, EndsWithinSecondsWhenTheServerNeverAnswersTheDelete) {
  ScriptServer server([](const RecordedRequest& req) {
    if (req.method == "DELETE") return Answer{.mode = Answer::Mode::never};
    Answer a = json(R"({"id":1,"result":{}})");
    a.headers.push_back({"Mcp-Session-Id", "s"});
    return a;
  });
  Bridge setup(server.url());
  setup.options.timeout = 15s;
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"initialize"})"}));
  EXPECT_EQ(r.out, "{\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.elapsed, 5s);
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

TEST(Relay, LeavesTheSessionAloneWhenTheEndpointIsGoneAtTheEnd) {
  ScriptServer server([](const RecordedRequest&) {
    Answer a = json(R"({"id":1,"result":{}})");
    a.headers.push_back({"Mcp-Session-Id", "s"});
    return a;
  });
  Bridge setup(server.url());
  LiveBridge child(setup);
  child.write(R"({"id":1,"method":"initialize"})"
              "\n");
  ASSERT_TRUE(child.readLine(10s));
  std::remove(setup.configPath().c_str());
  child.closeStdin();
  const RunResult r = child.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, TakesARotatedTokenAtOnce) {
  const std::string first = std::string(kToken) + "-1";
  const std::string second = std::string(kToken) + "-2";
  std::string accepted = first;
  std::mutex mutex;
  ScriptServer server([&](const RecordedRequest& req) {
    std::lock_guard<std::mutex> hold(mutex);
    if (req.header("Authorization") != "Bearer " + accepted) {
      return Answer{.status = 401};
    }
    return json(R"({"ok":1})");
  });
  Bridge setup(server.url(), first);
  LiveBridge child(setup);
  child.write(R"({"id":1,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s), R"({"ok":1})");
  {
    std::lock_guard<std::mutex> hold(mutex);
    accepted = second;
  }
  setup.writeConfig(server.url(), second);
  child.write(R"({"id":2,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s), R"({"ok":1})");
  child.closeStdin();
  EXPECT_EQ(child.wait(10s).status, 0);
}

TEST(Relay, NeverQuotesTheTokenFromAnAnswer) {
  ScriptServer server([](const RecordedRequest& req) {
    return Answer{.status = 500,
                  .body = "<html>you sent " +
                          req.header("Authorization").value_or("") + "</html>"};
  });
  Bridge setup(server.url());
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"m"})"}));
  EXPECT_NE(r.err.find("you sent Bearer [token]"), std::string::npos) << r.err;
}

// Large answers are re-encoded away from the HTTP session's threads; the
// bridge must still end cleanly right after the last of them.
TEST(Relay, RelaysSeveralLargeAnswersAtOnce) {
  const std::string data(100000, 'x');
  ScriptServer server([&](const RecordedRequest&) {
    return json(R"({"result":{"data":")" + data + "\"}}");
  });
  Bridge setup(server.url());
  std::string input;
  for (int i = 0; i < 8; ++i)
    input += R"({"id":1,"method":"tools/list"})"
             "\n";
  const RunResult r = setup.relay(input);
  const std::string line = R"({"result":{"data":")" + data + "\"}}\n";
  std::string all;
  for (int i = 0; i < 8; ++i) all += line;
  EXPECT_TRUE(r.out == all);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessaril::test
