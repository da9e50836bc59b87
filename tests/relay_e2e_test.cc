// End-to-end tests of what the relay makes of each answer, the session and
// the token: the real binary against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

// This is the diagnostic for a status without a body; fill puts the decimal status into the
// template.
std::string noBody(int status) {
  return fill(kNoBody, {{"status", std::to_string(status)}});
}

// This is the diagnostic for a body that is no usable answer. The excerpt is what the relay quotes
// of it, e.g. the HTML page without its surrounding blanks.
std::string answered(int status, std::string_view excerpt) {
  return fill(kAnswered,
              {{"status", std::to_string(status)}, {"excerpt", excerpt}});
}

// Each row gives the server's scripted answer, the one line the agent sends, what stdout must hold
// and what stderr must log.
struct OutcomeCase {
  const char* name;
  Answer answer;
  // The line is sent with a line feed appended, but the server must receive it without that feed.
  std::string line;
  std::string out;      // {dir} stands for the data folder
  std::string message;  // on stderr, if any; {dir} as in `out`
};

TEST(Relay, TurnsEachAnswerIntoItsOutcome) {
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"m"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"n"})";
  // These are 299 ASCII bytes followed by a two-byte é at bytes 300 and 301, so a cut at byte 300
  // splits the character.
  std::string longBody(299, 'x');
  longBody += "\xC3\xA9 and more after byte 300";
  // When the relay answers request 7 itself, it sends an error reply with code -32000 carrying the
  // same diagnostic it logs.
  auto failed = [](std::string_view message) {
    return reply("7", -32000, message) + "\n";
  };
  // Only {source} is filled here; the {dir} inside it survives until the loop fills it with the
  // data folder.
  const std::string refused =
      fill(kTokenRefused, {{"source", "from {dir}/mcp.json"}});
  // The half character left by the cut becomes U+FFFD after the 299 x's.
  const std::string cut = std::string(299, 'x') + "\xEF\xBF\xBD";
  // Pretty JSON comes out compacted to one line, with "\/" written as "/". A JSON body passes
  // whatever its status, except 401, which becomes -32001. An answer to a notification is logged,
  // not relayed. An echoed token is masked. On stdout the quoted string's quotes are escaped
  // because the excerpt sits inside a JSON string, while stderr shows them plain. A 307 counts as
  // no body. A body cut short against Content-Length 100 is quoted as far as it arrived.
  const std::vector<OutcomeCase> cases = {
      {"answer", json("{\n  \"id\": 7,\n  \"u\": \"a\\/b\"\n}\n"), request,
       "{\"id\":7,\"u\":\"a/b\"}\n", ""},
      {"403 with a JSON body is an answer", json(R"({"id":7})", 403), request,
       "{\"id\":7}\n", ""},
      {"answer to a notification", json("[]"), note, "[]\n", ""},
      {"response to a notification",
       json(R"({"jsonrpc":"2.0","id":5,"result":{}})"), note, "",
       fill(kUnpairedAnswer,
            {{"answer", R"({"jsonrpc":"2.0","id":5,"result":{}})"}})},
      {"batch answer to one request",
       json(R"([{"jsonrpc":"2.0","id":7,"result":{}}])"), request,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n",
       ""},
      {"batch answer to one request, with a notification",
       json(R"([{"jsonrpc":"2.0","method":"n"},)"
            R"({"jsonrpc":"2.0","id":7,"result":{}}])"),
       request,
       R"({"jsonrpc":"2.0","method":"n"})"
       "\n"
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n",
       ""},
      {"bare number line is posted", json(R"({"ok":1})"), " 42 ",
       "{\"ok\":1}\n", ""},
      {"error for id null answers the request",
       json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,)"
            R"("message":"Bad Request: Server not initialized"}})",
            400),
       request,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,)"
       R"("message":"Bad Request: Server not initialized"}})"
       "\n",
       ""},
      {"answer for another id", json(R"({"jsonrpc":"2.0","id":8,"result":{}})"),
       request, failed(fill(kStrayAnswer, {{"status", "200"}, {"id", "8"}})),
       fill(kStrayAnswer, {{"status", "200"}, {"id", "8"}})},
      {"answer without an id", json(R"({"ok":1})"), request,
       failed(fill(kNoAnswer, {{"status", "200"}})),
       fill(kNoAnswer, {{"status", "200"}})},
      {"batch answer that leaves a request out",
       json(R"([{"jsonrpc":"2.0","id":1,"result":{}}])"),
       R"([{"jsonrpc":"2.0","id":1,"method":"a"},)"
       R"({"jsonrpc":"2.0","id":"b","method":"b"}])",
       R"([{"jsonrpc":"2.0","id":1,"result":{}}])"
       "\n" +
           reply(R"("b")", -32000, fill(kNoAnswer, {{"status", "200"}})) + "\n",
       fill(kNoAnswer, {{"status", "200"}})},
      {"answer that echoes the token",
       json(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,)"
            R"("message":"bad","data":"Bearer tok\/9f2c-S3cret"}})",
            400),
       request,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,)"
       R"("message":"bad","data":"Bearer [token]"}})"
       "\n",
       ""},
      {"401 whatever the body", json(R"({"id":7,"result":{}})", 401), request,
       reply("7", -32001, refused) + "\n", refused},
      {"202 without body for a request", Answer{.status = 202}, request,
       failed(noBody(202)), noBody(202)},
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
       request, "{\"id\":7}\n", ""},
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
  // A fresh server and bridge per row keep requests() to that row's exchange alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Bridge bridge(server.url());
    // The relay runs on this single line and returns what the bridge wrote to stdout and stderr.
    const RunResult r = bridge.relay(c.line + "\n");
    EXPECT_EQ(r.out, fill(c.out, {{"dir", bridge.dir.path()}}));
    // An empty message means stderr must stay empty; otherwise logged gives the form the bridge
    // writes.
    EXPECT_EQ(r.err,
              c.message.empty()
                  ? ""
                  : logged(fill(c.message, {{"dir", bridge.dir.path()}})));
    // Exactly one request arrives: there is no retry, and the 307's Location is never visited.
    ASSERT_EQ(server.requests().size(), 1u);
    // The body is posted as read, e.g. with the blanks around " 42 ".
    EXPECT_EQ(server.requests()[0].body, c.line);
  }
}

TEST(Relay, AnswersInTheServersPlaceWhenItCannotBeReached) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  const std::string url = server.url();
  // Stopping the server leaves its URL pointing at a port that refuses connections.
  server.stop();
  Bridge setup(url);
  // Only ids 1 and "two" get replies, one each, with the message logged once per reply; both
  // notifications get nothing.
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
  // With no mcp.json, the line that parses is refused before anything is sent.
  Bridge setup;  // No mcp.json.
  const RunResult r = setup.relay(
      lines({"not json", R"({"id":[1,{"a":"b/c"}],"method":"m"})"}));
  const std::string problem = fill(kCannotRead, {{"path", setup.configPath()}});
  // Both relays run at once, so either reply may come first.
  const std::string parseError = reply("null", -32700, kParseError);
  // The id is echoed as its JSON text, array and slash included.
  const std::string refused = reply(R"([1,{"a":"b/c"}])", -32000, problem);
  EXPECT_TRUE(r.out == parseError + "\n" + refused + "\n" ||
              r.out == refused + "\n" + parseError + "\n")
      << r.out;
  // Only the configuration problem is logged; the parse error goes to the agent alone.
  EXPECT_EQ(r.err, logged(problem));
}

TEST(Relay, SendsTheHeadersAndFollowsTheSession) {
  ScriptServer server([](const RecordedRequest& req) {
    if (req.method == "DELETE") return Answer{.status = 200};
    // The initialize answer's header is named in lower case, while later requests are checked
    // under another spelling of the name.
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
  // The leading blanks are kept, since the body must be posted exactly as read.
  const std::string later = R"(  {"jsonrpc":"2.0","id":2,"method":"ping"})";
  setup.relay(lines({first, init, later}));

  const auto requests = server.requests();
  // There are three posts plus the DELETE that ends the captured session once input closes.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/mcp");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(req.header("User-Agent"), "tessaril-mcp/0.2.0");
    // No Expect header, so the server never has to answer a 100-continue first.
    EXPECT_EQ(req.count("Expect"), 0u);
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, first);
  EXPECT_EQ(requests[0].count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(requests[0].count("MCP-Protocol-Version"), 0u);
  EXPECT_EQ(requests[1].body, init);
  // Even initialize itself goes out without a session id.
  EXPECT_EQ(requests[1].count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(requests[2].body, later);
  // After initialize's answer, the session id and the protocol version from its result travel with
  // every later request.
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(requests[2].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
  // The DELETE carries no body and names the captured session.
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
  // The line keeps its feed so rows can join copies, e.g. init + init gives two lines.
  const std::string init = R"({"id":1,"method":"initialize"})"
                           "\n";
  const std::string result = R"({"id":1,"result":{}})";
  // First row: the error's s-2 is ignored, so the DELETE names s-1. Second: a result without the
  // header clears s-1, so no DELETE. Third: an empty id still triggers a DELETE, with an empty
  // header. Fourth: substr strips the feed so the initialize can be bracketed as a batch, which
  // captures nothing.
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
    // The counter is atomic because handlers may run on other threads; each non-DELETE request
    // takes the next scripted answer.
    std::atomic<std::size_t> next = 0;
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method == "DELETE") return Answer{.status = 200};
      const std::size_t i = next++;
      Answer a = json(c.answers[i]);
      // nullopt sends no session header at all, unlike an empty string.
      if (c.sessions[i])
        a.headers.push_back({"Mcp-Session-Id", *c.sessions[i]});
      return a;
    });
    Bridge setup(server.url());
    setup.relay(c.input);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Only the last request can be the DELETE, and its presence must match the row.
    const bool deleted = requests.back().method == "DELETE";
    EXPECT_EQ(deleted, c.deleted.has_value());
    if (deleted && c.deleted) {
      EXPECT_EQ(requests.back().header("Mcp-Session-Id"), *c.deleted);
    }
  }
}

TEST(Relay, NeverGoesThroughAProxy) {
  Listener proxy;
  ScriptServer server(
      [](const RecordedRequest& req) { return resultFor(req); });
  Bridge setup(server.url());
  const std::string proxyUrl =
      "http://127.0.0.1:" + std::to_string(proxy.port());
  // Every proxy variable points at a listener that counts connections.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setup.options.env[name] = proxyUrl;
  }
  // An empty NO_PROXY leaves no exemption for 127.0.0.1.
  setup.options.env["NO_PROXY"] = "";
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"m"})"}));
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // The proxy accepted nothing, and the server received the request directly.
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, EndsWithinSecondsWhenTheServerNeverAnswersTheDelete) {
  ScriptServer server([](const RecordedRequest& req) {
    // The DELETE is held open and never answered.
    if (req.method == "DELETE") return Answer{.mode = Answer::Mode::never};
    Answer a = json(R"({"id":1,"result":{}})");
    a.headers.push_back({"Mcp-Session-Id", "s"});
    return a;
  });
  Bridge setup(server.url());
  // The harness would wait 15 s, but the bridge must end in under 5 s.
  setup.options.timeout = 15s;
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"initialize"})"}));
  EXPECT_EQ(r.out, "{\"id\":1,\"result\":{}}\n");
  // The unanswered DELETE is not logged.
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
  // A live child keeps running, so its configuration can change mid-session.
  LiveBridge child(setup);
  child.write(R"({"id":1,"method":"initialize"})"
              "\n");
  // Waiting for the initialize answer makes sure the session was captured before mcp.json
  // disappears.
  ASSERT_TRUE(child.readLine(10s));
  // Removing mcp.json leaves no endpoint known at the end.
  std::remove(setup.configPath().c_str());
  child.closeStdin();
  const RunResult r = child.wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the initialize POST arrived; no DELETE was attempted.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, TakesARotatedTokenAtOnce) {
  const std::string first = std::string(kToken) + "-1";
  const std::string second = std::string(kToken) + "-2";
  std::string accepted = first;
  std::mutex mutex;
  ScriptServer server([&](const RecordedRequest& req) {
    // The mutex guards accepted, shared between the test thread and the server's handler.
    std::lock_guard<std::mutex> hold(mutex);
    if (req.header("Authorization") != "Bearer " + accepted) {
      return Answer{.status = 401};
    }
    return resultFor(req, R"({"ok":1})");
  });
  Bridge setup(server.url(), first);
  LiveBridge child(setup);
  child.write(R"({"id":1,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":1}})");
  {
    std::lock_guard<std::mutex> hold(mutex);
    // The server refuses the first token before the configuration changes, so a request sent with
    // the old token would get 401.
    accepted = second;
  }
  // The next request must carry the second token without a restart.
  setup.writeConfig(server.url(), second);
  child.write(R"({"id":2,"method":"m"})"
              "\n");
  EXPECT_EQ(child.readLine(10s),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":1}})");
  child.closeStdin();
  EXPECT_EQ(child.wait(10s).status, 0);
}

TEST(Relay, SaysWhenTheServerTakesLongerThanTheTimeOut) {
  // A long action: the browser is there, it has the request, it has not
  // answered yet.
  ScriptServer server([](const RecordedRequest& req) {
    Answer a = resultFor(req);
    // The answer comes 3 s late, two seconds past the bridge's 1 s limit.
    a.delay = 3s;
    return a;
  });
  Bridge setup(server.url());
  setup.options.env["TESSARIL_MCP_TIMEOUT"] = "1";
  const std::string said =
      "Tessaril did not answer within 1 s at " + server.url() +
      "; the action may still be running. TESSARIL_MCP_TIMEOUT sets a longer "
      "wait, in seconds (up to 900).";
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"m"})"}));
  EXPECT_EQ(r.out, reply("1", -32000, said) + "\n");
  EXPECT_EQ(r.err, logged(said));

  // A value that is not a number is reported and the wait falls back to 60 s; with empty input
  // nothing is relayed.
  setup.options.env["TESSARIL_MCP_TIMEOUT"] = "soon";
  EXPECT_EQ(setup.relay("").err,
            logged("TESSARIL_MCP_TIMEOUT is not a number of seconds (soon); "
                   "waiting 60 s for each answer."));
}

TEST(Relay, NeverQuotesTheTokenFromAnAnswer) {
  ScriptServer server([](const RecordedRequest& req) {
    // The server echoes the Authorization header inside an HTML 500 page.
    return Answer{.status = 500,
                  .body = "<html>you sent " +
                          req.header("Authorization").value_or("") + "</html>"};
  });
  Bridge setup(server.url());
  const RunResult r = setup.relay(lines({R"({"id":1,"method":"m"})"}));
  // The logged excerpt must show the token masked.
  EXPECT_NE(r.err.find("you sent Bearer [token]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessaril::test
