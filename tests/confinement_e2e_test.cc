// End-to-end tests of the token's confinement: the bridge presents the token
// only to an http server on 127.0.0.1 or localhost, over no proxy and after
// no redirect, and never writes it to standard output or standard error,
// whatever fails. Servers that must receive nothing listen on 127.0.0.1 too,
// so that a leak would show up there rather than leave the machine.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

constexpr const char* kRequest = R"({"id":1,"method":"m"})"
                                 "\n";

TEST(Confinement, RefusesUrlsOffTheLoopbackInterfaceBeforeConnecting) {
  // "{port}" is a listener on 127.0.0.1 that must not hear from the bridge.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:{port}@evil.example/mcp",
      "http://evil.example#@127.0.0.1:{port}/mcp",
      "http://127.0.0.1%2f@evil.example:{port}/mcp",
      "http://127.0.0.%31:{port}/mcp",
      "http://localhost.:{port}/mcp",
      "http://127.0.0.1.:{port}/mcp",
      "http://[::1]:{port}/mcp",
      "http://[::ffff:127.0.0.1]:{port}/mcp",
      "http://127.0.0.2:{port}/mcp",
      "http://127.1:{port}/mcp",
      "http://0x7f.0.0.1:{port}/mcp",
      "http://2130706433:{port}/mcp",
      "http://LOCALHOST:{port}/mcp",
      "https://127.0.0.1:{port}/mcp",
      "http:127.0.0.1:{port}/mcp",
      "127.0.0.1:{port}/mcp",
  };
  for (const auto& pattern : urls) {
    SCOPED_TRACE(pattern);
    Listener listener;
    const std::string url =
        fill(pattern, {{"port", std::to_string(listener.port())}});
    const std::string message = fill(kNotOnThisMac, {{"url", url}});
    Bridge bridge(url);
    const RunResult relayed = bridge.relay(kRequest);
    EXPECT_EQ(relayed.out, reply("1", -32000, message) + "\n");
    EXPECT_EQ(relayed.err, logged(message));
    const RunResult checked = bridge.check();
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err, logged(message));
    EXPECT_EQ(listener.accepted(), 0);
  }
}

TEST(Confinement, SendsOnlyTheBearerTokenWhateverUserInformationTheUrlHolds) {
  // Each of these names 127.0.0.1 or localhost as the host the connection
  // goes to; what stands before it must not become credentials.
  const std::vector<std::string> urls = {
      "http://u:p@127.0.0.1:{port}/mcp",
      "http://u@127.0.0.1:{port}/mcp",
      "http://:p@localhost:{port}/mcp",
      "http://evil.example\\@127.0.0.1:{port}/mcp",
      "http://127.0.0.1:{port}/mcp#@evil.example",
  };
  for (const auto& pattern : urls) {
    SCOPED_TRACE(pattern);
    ScriptServer server([](const RecordedRequest&) {
      return json(R"({"id":1,"result":{"tools":[]}})");
    });
    Bridge bridge(fill(pattern, {{"port", std::to_string(server.port())}}));
    const RunResult relayed = bridge.relay(kRequest);
    EXPECT_EQ(relayed.out, R"({"id":1,"result":{"tools":[]}})"
                           "\n");
    EXPECT_EQ(relayed.err, "");
    const RunResult checked = bridge.check();
    EXPECT_EQ(checked.status, 0) << checked.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
      EXPECT_EQ(req.count("Authorization"), 1u);
      EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(req.count("Proxy-Authorization"), 0u);
    }
  }
}

TEST(Confinement, NeverGoesThroughAProxyToLocalhostNorForTheCheck) {
  Listener proxy;
  ScriptServer server([](const RecordedRequest&) {
    return json(R"({"id":1,"result":{"tools":[]}})");
  });
  Bridge bridge("http://localhost:" + std::to_string(server.port()) + "/mcp");
  const std::string proxyUrl =
      "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    bridge.options.env[name] = proxyUrl;
  }
  const RunResult relayed = bridge.relay(kRequest);
  EXPECT_EQ(relayed.out, R"({"id":1,"result":{"tools":[]}})"
                         "\n");
  const RunResult checked = bridge.check();
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(proxy.received(), "");
}

TEST(Confinement, FollowsNoRedirectToAnotherPort) {
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptServer elsewhere([](const RecordedRequest&) { return json("{}"); });
    ScriptServer server([&](const RecordedRequest&) {
      return Answer{.status = status,
                    .headers = {{"Location", elsewhere.url("/stolen")}}};
    });
    Bridge bridge(server.url());
    const RunResult relayed = bridge.relay(kRequest);
    EXPECT_EQ(relayed.out,
              reply("1", -32000,
                    fill(kNoBody, {{"status", std::to_string(status)}})) +
                  "\n");
    const RunResult checked = bridge.check();
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(elsewhere.connections(), 0);
  }
}

struct LeakCase {
  const char* name;
  std::optional<Answer> answer;  // None: nothing listens at the URL.
  std::string config;            // mcp.json; {url} and {token} replaced
  std::string bridgeFile;        // mcp-bridge.json, if not empty
  std::map<std::string, std::string> env{};  // {url} and {token} replaced
};

TEST(Confinement, KeepsTheTokenOffStandardOutputAndErrorWhateverFails) {
  const std::string config = R"({"url":"{url}","token":"{token}"})";
  const std::vector<LeakCase> cases = {
      {"nothing listens", std::nullopt, config, ""},
      {"token refused", Answer{.status = 401}, config, ""},
      {"named token refused", Answer{.status = 401},
       R"({"url":"{url}","token":"other"})",
       R"({"token":"{token}","name":"agent"})"},
      {"token from the environment refused",
       Answer{.status = 401},
       R"({"url":"{url}"})",
       "",
       {{"TESSARIL_MCP_TOKEN", "{token}"}}},
      {"URL from the environment refused",
       Answer{.status = 401},
       R"({"token":"{token}"})",
       "",
       {{"TESSARIL_MCP_URL", "{url}"}}},
      {"HTML error page",
       Answer{.status = 500, .body = "<html><h1>Internal error</h1></html>"},
       config, ""},
      {"no body", Answer{.status = 200}, config, ""},
      {"not JSON", json("not json at all"), config, ""},
      {"answer cut short",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"id\":"},
       config, ""},
      {"connection dropped", Answer{.mode = Answer::Mode::close}, config, ""},
      {"endpoint off the loopback interface", json("{}"),
       R"({"url":"http://127.0.0.2:1/mcp","token":"{token}"})", ""},
      {"token that cannot go in a header", json("{}"),
       R"({"url":"{url}","token":"{token}\r\nX-Leak: 1"})", ""},
      {"token with a space", json("{}"),
       R"({"url":"{url}","token":"{token} {token}"})", ""},
      {"token with a non-ASCII letter", json("{}"),
       R"({"url":"{url}","token":"{token}\u00e9"})", ""},
      {"no URL", json("{}"), R"({"token":"{token}"})", ""},
      {"malformed mcp.json", json("{}"), R"({"url":"{url}","token":"{token}")",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(
        [&](const RecordedRequest&) { return c.answer.value_or(Answer{}); });
    if (!c.answer) server.stop();
    auto filled = [&](const std::string& text) {
      return fill(text, {{"url", server.url()}, {"token", kToken}});
    };
    // The fixture screens both runs for the token.
    Bridge bridge;
    bridge.dir.write("mcp.json", filled(c.config));
    if (!c.bridgeFile.empty()) {
      bridge.dir.write("mcp-bridge.json", filled(c.bridgeFile));
    }
    for (const auto& [name, value] : c.env) {
      bridge.options.env[name] = filled(value);
    }
    const RunResult relayed = bridge.relay(
        "{\"id\":1,\"method\":\"m\"}\n{\"method\":\"n\"}\nnot json\n");
    const RunResult checked = bridge.check();
    EXPECT_NE(relayed.err, "");  // It did fail, and said so.
    EXPECT_NE(checked.err, "");
    EXPECT_EQ(checked.status, 1);
  }
}

// `text` as it stands inside a JSON string the bridge writes.
std::string inJson(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST(Confinement, ConcealsTheTokenOnlyInWhatCameFromOutside) {
  // A token short enough to turn up in the bridge's own words, the URL's
  // host or port, or anything: it is concealed where the server's text,
  // or a file's, could carry it, and nowhere else. In each text, {url} is
  // the endpoint, {token} the token.
  struct Case {
    const char* name;
    std::string token;
    std::string url;
    std::optional<Answer> answer;  // none: nothing listens
    std::string relayed;           // the request's error reply, if any
    std::string checked;           // what --check says
    int code = -32000;
  };
  const std::string refused =
      fill(kTokenRefused, {{"source", "in TESSARIL_MCP_TOKEN"}});
  const std::string tools = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
  const std::vector<Case> cases = {
      {"refused", "E", "{url}", Answer{.status = 401}, refused, refused,
       -32001},
      {"nothing listens", "1", "{url}", std::nullopt,
       fill(kNotAnswering, {{"reason", "connection refused"}}),
       "no answer at {url}: connection refused"},
      {"answered", "E", "{url}", json(tools), "",
       "ok: 0 tools at {url}, token in TESSARIL_MCP_TOKEN"},
      {"an error page that echoes the token", "E", "{url}",
       Answer{.status = 500, .body = "<html>Bearer E</html>"},
       fill(kAnswered,
            {{"status", "500"}, {"excerpt", "<html>Bearer [token]</html>"}}),
       "HTTP 500 from {url}: <html>Bearer [token]</html>"},
      {"the token in the URL's query", std::string(kToken), "{url}?key={token}",
       std::nullopt,
       fill(kNotAnswering,
            {{"url", "{url}?key=[token]"}, {"reason", "connection refused"}}),
       "no answer at {url}?key=[token]: connection refused"},
      {"an answer for the token as its id", std::string(kToken), "{url}",
       json(R"({"jsonrpc":"2.0","id":"{token}","result":{}})"),
       fill(kStrayAnswer, {{"status", "200"}, {"id", "\"[token]\""}}),
       R"(HTTP 200 from {url}: {"jsonrpc":"2.0","id":"[token]","result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) {
      Answer a = c.answer.value_or(Answer{});
      a.body = fill(a.body, {{"token", c.token}});
      return a;
    });
    if (!c.answer) server.stop();
    auto filled = [&](const std::string& text) {
      return fill(text, {{"url", server.url()}, {"token", c.token}});
    };
    Bridge bridge;
    bridge.endpointInEnvironment(filled(c.url), c.token);
    // The short tokens stand in the bridge's own words, and are meant to.
    bridge.allowToken = c.token.size() < 4;
    const RunResult relayed = bridge.relay(kRequest);
    if (c.relayed.empty()) {
      EXPECT_EQ(relayed.out, tools + "\n");
      EXPECT_EQ(relayed.err, "");
    } else {
      const std::string message = filled(c.relayed);
      EXPECT_EQ(relayed.out, reply("1", c.code, inJson(message)) + "\n");
      EXPECT_EQ(relayed.err, logged(message));
    }
    const RunResult checked = bridge.check();
    if (checked.status == 0) {
      EXPECT_EQ(checked.out, filled(c.checked) + "\n");
      EXPECT_EQ(checked.err, "");
    } else {
      EXPECT_EQ(checked.out, "");
      EXPECT_EQ(checked.err, logged(filled(c.checked)));
    }
  }
}

}  // namespace
}  // namespace tessaril::test
