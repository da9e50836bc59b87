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

#include "support/child.h"
#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "tok-123";
constexpr const char* kNotRunning =
    "Start the browser, and check Settings > Agents > Run the built-in MCP "
    "server.";

std::string lines(std::initializer_list<std::string> items) {
  std::string all;
  for (const auto& item : items) all += item + "\n";
  return all;
}

// A data folder whose mcp.json points at `url`, and the environment that
// makes the bridge use it.
struct Bridge {
  TempDir dir;
  std::string path;
  RunOptions options;

  explicit Bridge(const std::string& url) {
    path = dir.write("mcp.json",
                     R"({"url":")" + url + R"(","token":")" + kToken + "\"}");
    options.env = {{"TESSARIL_DATA_DIR", dir.path()}};
  }

  RunResult run(std::string input) {
    options.input = std::move(input);
    RunResult r = test::run(binaryPath(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    // The token never shows in anything the bridge writes.
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    return r;
  }
};

struct OutcomeCase {
  const char* name;
  Answer answer;
  std::string line;
  std::string out;  // {path} stands for mcp.json's path
  std::string err;
};

TEST(Relay, TurnsEachAnswerIntoItsOutcome) {
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"m"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"n"})";
  std::string longBody(299, 'x');
  longBody += "\xC3\xA9 and more after byte 300";
  const std::vector<OutcomeCase> cases = {
      {"answer", json("{\n  \"id\": 7,\n  \"u\": \"a\\/b\"\n}\n"), request,
       "{\"id\":7,\"u\":\"a/b\"}\n", ""},
      {"403 with a JSON body is an answer", json(R"({"id":7})", 403), request,
       "{\"id\":7}\n", ""},
      {"answer to a notification", json("[]"), note, "[]\n", ""},
      {"bare number line is posted", json(R"({"ok":1})"), " 42 ",
       "{\"ok\":1}\n", ""},
      {"401 whatever the body", json(R"({"id":7,"result":{}})", 401), request,
       reply("7", -32001,
             "Tessaril refused the token from {path}: it was revoked or "
             "rotated, it belongs to another copy of the browser, or the "
             "default token is switched off. Tabs > Connect an Agent\u2026 in "
             "Tessaril shows the tokens.") +
           "\n",
       "tessaril-mcp: Tessaril refused the token from {path}: it was revoked "
       "or rotated, it belongs to another copy of the browser, or the default "
       "token is switched off. Tabs > Connect an Agent\u2026 in Tessaril shows "
       "the tokens.\n"},
      {"202 accepts a request", Answer{.status = 202}, request, "", ""},
      {"202 accepts a notification", Answer{.status = 202}, note, "", ""},
      {"200 without body for a notification", Answer{.status = 200}, note, "",
       ""},
      {"200 without body for a request", Answer{.status = 200}, request,
       reply("7", -32000, "Tessaril answered HTTP 200 with no body.") + "\n",
       "tessaril-mcp: Tessaril answered HTTP 200 with no body.\n"},
      {"500 without body for a notification", Answer{.status = 500}, note, "",
       "tessaril-mcp: Tessaril answered HTTP 500 with no body.\n"},
      {"HTML page", Answer{.status = 403, .body = "\n  <html>denied</html>\n"},
       request,
       reply("7", -32000, "Tessaril answered HTTP 403: <html>denied</html>") +
           "\n",
       "tessaril-mcp: Tessaril answered HTTP 403: <html>denied</html>\n"},
      {"blanks only", Answer{.body = " \n \n"}, request,
       reply("7", -32000, "Tessaril answered HTTP 200: ") + "\n",
       "tessaril-mcp: Tessaril answered HTTP 200: \n"},
      {"bare JSON string", json(R"("text")"), request,
       reply("7", -32000, R"(Tessaril answered HTTP 200: \"text\")") + "\n",
       "tessaril-mcp: Tessaril answered HTTP 200: \"text\"\n"},
      {"event stream",
       Answer{.headers = {{"Content-Type", "text/event-stream"}},
              .body = "event: message\ndata: {\"id\":7}\n\n"},
       request,
       reply(
           "7", -32000,
           R"(Tessaril answered HTTP 200: event: message\ndata: {\"id\":7})") +
           "\n",
       "tessaril-mcp: Tessaril answered HTTP 200: event: message\ndata: "
       "{\"id\":7}\n"},
      {"excerpt cut at byte 300", Answer{.status = 500, .body = longBody},
       request,
       reply("7", -32000,
             "Tessaril answered HTTP 500: " + std::string(299, 'x') +
                 "\xEF\xBF\xBD") +
           "\n",
       "tessaril-mcp: Tessaril answered HTTP 500: " + std::string(299, 'x') +
           "\xEF\xBF\xBD\n"},
      {"redirect is not followed",
       Answer{.status = 307, .headers = {{"Location", "http://127.0.0.1:1/x"}}},
       request,
       reply("7", -32000, "Tessaril answered HTTP 307 with no body.") + "\n",
       "tessaril-mcp: Tessaril answered HTTP 307 with no body.\n"},
      {"answer cut short",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":"},
       request,
       reply("7", -32000, R"(Tessaril answered HTTP 200: {\"id\":)") + "\n",
       "tessaril-mcp: Tessaril answered HTTP 200: {\"id\":\n"},
      {"chunked answer",
       Answer{.body = R"({"id":7,"chunked":true})",
              .mode = Answer::Mode::chunked},
       request, "{\"id\":7,\"chunked\":true}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Bridge setup(server.url());
    const RunResult r = setup.run(c.line + "\n");
    auto expand = [&](std::string text) {
      for (auto at = text.find("{path}"); at != std::string::npos;
           at = text.find("{path}")) {
        text.replace(at, 6, setup.path);
      }
      return text;
    };
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, c.line);
  }
}

TEST(Relay, AnswersInTheServersPlaceWhenItCannotBeReached) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  const std::string url = server.url();
  server.stop();
  Bridge setup(url);
  const RunResult r = setup.run(lines(
      {R"([{"id":1,"method":"a"},{"method":"n"},{"id":"two","method":"b"}])",
       R"({"method":"only a notification"})"}));
  const std::string message = "Tessaril is not answering at " + url +
                              " (connection refused). " + kNotRunning;
  EXPECT_EQ(r.out, reply("1", -32000, message) + "\n" +
                       reply(R"("two")", -32000, message) + "\n");
  EXPECT_EQ(r.err,
            "tessaril-mcp: " + message + "\ntessaril-mcp: " + message + "\n");
}

TEST(Relay, AnswersParseErrorsAndConfigurationProblemsWithoutAsking) {
  TempDir dir;
  RunOptions options;
  options.env = {{"TESSARIL_DATA_DIR", dir.path()}};
  options.input = lines({"not json", R"({"id":[1,{"a":"b/c"}],"method":"m"})"});
  const RunResult r = run(binaryPath(), options);
  const std::string problem = "Cannot read " + dir.path() +
                              "/mcp.json. Tessaril writes it on first launch; "
                              "start the browser once, or point --config at "
                              "its mcp.json.";
  // Both relays run at once, so either reply may come first.
  const std::string parseError =
      reply("null", -32700,
            "Parse error: tessaril-mcp reads one JSON-RPC message per line.");
  const std::string refused = reply(R"([1,{"a":"b/c"}])", -32000, problem);
  EXPECT_TRUE(r.out == parseError + "\n" + refused + "\n" ||
              r.out == refused + "\n" + parseError + "\n")
      << r.out;
  EXPECT_EQ(r.err, "tessaril-mcp: " + problem + "\n");
  EXPECT_EQ(r.status, 0);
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
  setup.run(lines({first, init, later}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/mcp");
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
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
    setup.run(c.input);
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
  const RunResult r = setup.run(lines(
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
  const RunResult r = setup.run(input);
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
  setup.run(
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
  const RunResult r = setup.run("");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);  // the DELETE last
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].body, "");
  EXPECT_FALSE(requests[4].header("Content-Length").has_value() &&
               requests[4].header("Content-Length") != "0");

  setup.options.inputFile = "/dev/null";
  const RunResult empty = setup.run("");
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
  const RunResult r = setup.run(input);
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
  Child child(binaryPath(), setup.options);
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
  const RunResult r = setup.run(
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
  setup.run("{\"method\":\"a\xFF\"}\n");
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
  const RunResult r = setup.run(lines({R"({"id":1,"method":"m"})"}));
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
  const RunResult r = setup.run(lines({R"({"id":1,"method":"initialize"})"}));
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
  Child child(binaryPath(), setup.options);
  child.write(R"({"id":1,"method":"initialize"})"
              "\n");
  ASSERT_TRUE(child.readLine(10s));
  std::remove(setup.path.c_str());
  child.closeStdin();
  const RunResult r = child.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, TakesARotatedTokenAtOnce) {
  std::string accepted = "first";
  std::mutex mutex;
  ScriptServer server([&](const RecordedRequest& req) {
    std::lock_guard<std::mutex> hold(mutex);
    if (req.header("Authorization") != "Bearer " + accepted) {
      return Answer{.status = 401};
    }
    return json(R"({"ok":1})");
  });
  TempDir dir;
  auto writeToken = [&](const std::string& token) {
    dir.write("mcp.json",
              R"({"url":")" + server.url() + R"(","token":")" + token + "\"}");
  };
  writeToken("first");
  RunOptions options;
  options.env = {{"TESSARIL_DATA_DIR", dir.path()}};
  Child child(binaryPath(), options);
  child.write(R"({"id":1,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s), R"({"ok":1})");
  {
    std::lock_guard<std::mutex> hold(mutex);
    accepted = "second";
  }
  writeToken("second");
  child.write(R"({"id":2,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s), R"({"ok":1})");
  child.closeStdin();
  EXPECT_EQ(child.wait(10s).status, 0);
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST(Relay, NeverQuotesTheTokenFromAnAnswer) {
  ScriptServer server([](const RecordedRequest& req) {
    return Answer{.status = 500,
                  .body = "<html>you sent " +
                          req.header("Authorization").value_or("") + "</html>"};
  });
  Bridge setup(server.url());
  const RunResult r = setup.run(lines({R"({"id":1,"method":"m"})"}));
  EXPECT_NE(r.err.find("you sent Bearer [token]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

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
  const RunResult r = setup.run(input);
  const std::string line = R"({"result":{"data":")" + data + "\"}}\n";
  std::string all;
  for (int i = 0; i < 8; ++i) all += line;
  EXPECT_TRUE(r.out == all);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessaril::test
