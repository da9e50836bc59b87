// End-to-end tests of the command line and the --check probe: the real
// binary, with a configuration that points at a loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/fds.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNamedToken = "tok-named-47";
constexpr const char* kEnvToken = "tok-env-59";
constexpr const char* kProbe =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
std::string cannotRead(const std::string& path) {
  return logged(fill(kCannotRead, {{"path", path}}));
}

std::string helpFixture() {
  std::ifstream in(TESSARIL_SOURCE_DIR "/tests/fixtures/help.txt",
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The connections `listener` has taken. Its one thread accepts in arrival
// order, so once a connection of our own has been read from, every
// connection made before it (by a child that has exited) is counted.
int connectionsSoFar(const Listener& listener) {
  const int fd = makeSocket(/*nonBlocking=*/false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  const std::string marker = "count-marker";
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  EXPECT_EQ(send(fd, marker.data(), marker.size(), 0),
            static_cast<ssize_t>(marker.size()));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (listener.received().find(marker) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  close(fd);
  return listener.accepted() - 1;
}

struct ArgsCase {
  std::vector<std::string> args;  // {dir} stands for the data folder
  std::string out;
  std::string err;  // {dir} as in args
  int status;
};

// Whatever the configuration holds, a command line that ends the run does
// so without reading stdin (held open, with a message waiting) and without
// sending anything to the server it names.
TEST(Cli, EndsTheRunOnTheFirstDecidingArgument) {
  const std::string help = helpFixture();
  const std::string version = "tessaril-mcp 0.2.0\n";
  auto unknown = [](std::string_view arg) {
    return "tessaril-mcp: unknown argument " + std::string(arg) +
           "; try --help\n";
  };
  const std::string noPath = "tessaril-mcp: --config needs a path\n";
  const std::vector<ArgsCase> cases = {
      {{"--version"}, version, "", 0},
      {{"--help"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--version", "--bogus"}, version, "", 0},
      {{"--check", "--check", "-h", "--bogus"}, help, "", 0},
      {{"--config", "--help", "--version"}, version, "", 0},
      {{"--bogus", "--version"}, "", unknown("--bogus"), 2},
      {{"--bogus", "--config"}, "", unknown("--bogus"), 2},
      {{"--config"}, "", noPath, 2},
      {{"--check", "--config"}, "", noPath, 2},
      {{"--config=x.json"}, "", unknown("--config=x.json"), 2},
      {{"--"}, "", unknown("--"), 2},
      {{"-"}, "", unknown("-"), 2},
      {{""}, "", "tessaril-mcp: unknown argument ; try --help\n", 2},
      {{"--HELP"}, "", unknown("--HELP"), 2},
      {{"-help"}, "", unknown("-help"), 2},
      {{"--versio"}, "", unknown("--versio"), 2},
      {{"--help "}, "", unknown("--help "), 2},
      {{"--config", "--check", "--check"}, "", cannotRead("--check"), 1},
      {{"--config", "{dir}/mcp.json", "--config", "{dir}/gone.json", "--check"},
       "",
       cannotRead("{dir}/gone.json"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + ::testing::PrintToString(c.args));
    Listener listener;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(listener.port()) + "/mcp";
    Bridge bridge(url);
    const std::string dir = bridge.dir.path();
    bridge.options.env["TESSARIL_MCP_URL"] = url;
    bridge.options.cwd = dir;
    bridge.options.closeStdin = false;
    bridge.options.timeout = 10s;
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(fill(arg, {{"dir", dir}}));
    const RunResult r = bridge.run(std::string(kPing) + "\n", args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill(c.err, {{"dir", dir}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(connectionsSoFar(listener), 0);
  }
}

// A command's output to a pipe whose reader has gone: the bridge dies of
// SIGPIPE, as any command does, rather than say it succeeded with nothing
// delivered. Where whoever started it ignores SIGPIPE, the failed write
// gives status 1.
TEST(Cli, FailsWhenItsTextCannotBeDelivered) {
  struct Case {
    std::vector<std::string> args;
    bool sigpipeIgnored;
    int status;
    int signal;
    std::string err;
  };
  const std::string notWritten =
      "tessaril-mcp: cannot write to standard output\n";
  const std::vector<Case> cases = {
      {{"--version"}, false, 128 + SIGPIPE, SIGPIPE, ""},
      {{"--help"}, false, 128 + SIGPIPE, SIGPIPE, ""},
      {{"-h"}, false, 128 + SIGPIPE, SIGPIPE, ""},
      {{"--version"}, true, 1, 0, notWritten},
      // Nothing for standard output: nothing to fail.
      {{"--bogus"},
       false,
       2,
       0,
       "tessaril-mcp: unknown argument --bogus; try "
       "--help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) +
                 (c.sigpipeIgnored ? ", SIGPIPE ignored" : ""));
    Bridge bridge;
    bridge.options.stdoutReaderGone = true;
    bridge.options.timeout = 10s;
    if (c.sigpipeIgnored) bridge.shell = "trap '' PIPE; exec \"$0\" \"$@\"";
    const RunResult r = bridge.run("", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.err, c.err);
  }
}

// The argument after --config is the path even when it looks like an
// option: the message loop then runs and cannot read it.
TEST(Cli, TakesTheArgumentAfterConfigAsThePath) {
  Bridge bridge;
  bridge.options.cwd = bridge.dir.path();
  const RunResult r =
      bridge.run(std::string(kPing) + "\n", {"--config", "--check"});
  const std::string problem = fill(kCannotRead, {{"path", "--check"}});
  EXPECT_EQ(r.out, reply("1", -32000, problem) + "\n");
  EXPECT_EQ(r.err, logged(problem));
  EXPECT_EQ(r.status, 0);
}

std::string toolsList(std::string_view tools) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + std::string(tools) +
         "}}";
}

struct CheckCase {
  const char* name;
  Answer answer;
  std::string out;  // {url}, {dir}: the server's URL, the data folder
  std::string err;
  int status;
  std::vector<std::string> args = {"--check"};
  bool tokenInEnv = false;
  bool bridgeFile = false;
};

TEST(Check, SaysWhatCameBack) {
  const std::string tools3 = toolsList(R"([{"name":"a"},{"name":"b"},{}])");
  // 200 bytes end inside the "é".
  const std::string cut =
      "\u3000\n" + std::string(195, 'x') + "\xC3\xA9 beyond the excerpt";
  const std::string rpcError =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})";
  const std::vector<CheckCase> cases = {
      {"three tools, asked twice",
       json(tools3),
       "ok: 3 tools at {url}, token from {dir}/mcp.json\n",
       "",
       0,
       {"--check", "--check"}},
      {"no tools", json(toolsList("[]")),
       "ok: 0 tools at {url}, token from {dir}/mcp.json\n", "", 0},
      {"named token",
       json(tools3),
       "ok: 3 tools at {url}, token \u201c"
       "agent one\u201d from {dir}/mcp-bridge.json\n",
       "",
       0,
       {"--check"},
       false,
       true},
      {"token in the environment",
       json(tools3),
       "ok: 3 tools at {url}, token in TESSARIL_MCP_TOKEN\n",
       "",
       0,
       {"--check"},
       true,
       true},
      {"tools list with 500", json(tools3, 500),
       "ok: 3 tools at {url}, token from {dir}/mcp.json\n", "", 0},
      {"tools list with 401", json(tools3, 401),
       "ok: 3 tools at {url}, token from {dir}/mcp.json\n", "", 0},
      {"refused",
       json(rpcError, 401),
       "",
       logged(fill(kTokenRefused, {{"source", "in TESSARIL_MCP_TOKEN"}})),
       1,
       {"--check"},
       true},
      {"refused with an empty body", Answer{.status = 401}, "",
       logged(fill(kTokenRefused, {{"source", "from {dir}/mcp.json"}})), 1},
      {"page that echoes the token as JSON writes it",
       json(R"({"seen":"Bearer tok\/9f2c-S3cret"})", 400), "",
       R"(tessaril-mcp: HTTP 400 from {url}: {"seen":"Bearer [token]"})"
       "\n",
       1},
      {"JSON-RPC error", json(rpcError), "",
       "tessaril-mcp: HTTP 200 from {url}: " + rpcError + "\n", 1},
      {"tools list as an event stream",
       Answer{.headers = {{"Content-Type", "text/event-stream"}},
              .body = "event: message\ndata: " + tools3 + "\n\n"},
       "ok: 3 tools at {url}, token from {dir}/mcp.json\n", "", 0},
      {"404 with empty body", Answer{.status = 404}, "",
       "tessaril-mcp: HTTP 404 from {url}: \n", 1},
      {"tools not an array", json(toolsList("{}")), "",
       "tessaril-mcp: HTTP 200 from {url}: " + toolsList("{}") + "\n", 1},
      {"batch", json("[" + tools3 + "]"), "",
       "tessaril-mcp: HTTP 200 from {url}: [" + tools3 + "]\n", 1},
      {"trailing bytes", json(tools3 + " x"), "",
       "tessaril-mcp: HTTP 200 from {url}: " + tools3 + " x\n", 1},
      {"excerpt trimmed and cut inside a character",
       Answer{.status = 502, .body = cut}, "",
       "tessaril-mcp: HTTP 502 from {url}: " + std::string(195, 'x') +
           "\xEF\xBF\xBD\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Bridge bridge(server.url());
    bridge.keepSecret(kNamedToken);
    bridge.keepSecret(kEnvToken);
    if (c.bridgeFile) {
      bridge.dir.write("mcp-bridge.json", configText({{"token", kNamedToken},
                                                      {"name", "agent one"}}));
    }
    if (c.tokenInEnv) bridge.options.env["TESSARIL_MCP_TOKEN"] = kEnvToken;
    // The check never reads stdin: held open, it would block a reader.
    bridge.options.closeStdin = false;
    bridge.options.timeout = 10s;
    const RunResult r = bridge.run(std::string(kPing) + "\n", c.args);
    auto expand = [&](const std::string& text) {
      return fill(text, {{"url", server.url()}, {"dir", bridge.dir.path()}});
    };
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    EXPECT_EQ(r.status, c.status);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& probe = requests[0];
    EXPECT_EQ(probe.method, "POST");
    EXPECT_EQ(probe.target, "/mcp");
    EXPECT_EQ(probe.body, kProbe);
    EXPECT_EQ(probe.count("Mcp-Session-Id"), 0u);
    EXPECT_EQ(probe.count("MCP-Protocol-Version"), 0u);
    const std::string_view token = c.tokenInEnv   ? kEnvToken
                                   : c.bridgeFile ? kNamedToken
                                                  : kToken;
    EXPECT_EQ(probe.header("Authorization"), "Bearer " + std::string(token));
  }
}

TEST(Check, SaysWhenNothingAnswers) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  const std::string url = server.url();
  server.stop();
  Bridge bridge;
  bridge.endpointInEnvironment(url);
  const RunResult r = bridge.check();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tessaril-mcp: no answer at " + url + ": connection refused\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Check, ReportsAConfigurationProblemWithoutAsking) {
  ScriptServer server([](const RecordedRequest&) { return json("{}"); });
  Bridge bridge;
  bridge.options.env["TESSARIL_MCP_URL"] = server.url();
  const RunResult r = bridge.check();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cannotRead(bridge.configPath()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace tessaril::test
