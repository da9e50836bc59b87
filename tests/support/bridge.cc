/*
 * Runs the bridge binary for tests, either once with all of its input at hand or as a live child,
 * and checks that its output never shows a registered secret. Bridge holds the run options, the
 * list of secrets and a directory whose mcp.json configText fills. prepared copies the options,
 * swaps in any arguments and, when a shell command is set, runs it through /bin/sh. Every result,
 * and every line LiveBridge reads, passes through screen.
 */
#include "support/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tessaril::test {
namespace {

// `text` as a JSON string's contents, "/" written as "\/" if `slash`.
std::string escaped(std::string_view text, bool slash) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string configText(
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A comma goes before every member but the first, since out is just "{" until one is added.
    if (out.size() > 1) out += ',';
    out += '"' + escaped(name, false) + "\":\"" + escaped(value, false) + '"';
  }
  return out + "}";
}

std::string lines(std::initializer_list<std::string> items) {
  std::string all;
  for (const auto& item : items) all += item + "\n";
  return all;
}

Bridge::Bridge(std::string_view url, std::string_view token)
    : secrets{std::string(token)} {
  options.env = {{"TESSARIL_DATA_DIR", dir.path()}};
  // An instrumented bridge and server on a busy machine can spend longer
  // than the bridge's own minute on one bulk exchange; a test of the
  // time-out sets its own.
  if (kInstrumented) {
    options.env["TESSARIL_MCP_TIMEOUT"] =
        std::to_string(patience(std::chrono::seconds(60)).count());
  }
  // With an empty url, mcp.json is left unwritten, for tests that supply it later or through the
  // environment.
  if (!url.empty()) writeConfig(url, token);
}

std::string Bridge::writeConfig(std::string_view url, std::string_view token) {
  keepSecret(token);
  return dir.write("mcp.json", configText({{"url", url}, {"token", token}}));
}

void Bridge::endpointInEnvironment(std::string_view url,
                                   std::string_view token) {
  keepSecret(token);
  options.env["TESSARIL_MCP_URL"] = url;
  options.env["TESSARIL_MCP_TOKEN"] = token;
}

RunResult Bridge::run(std::string input, std::vector<std::string> args) {
  RunOptions once = prepared(std::move(args));
  once.input = std::move(input);
  RunResult r = test::run(program(), once);
  EXPECT_FALSE(r.timedOut);
  screen("stdout", r.out);
  screen("stderr", r.err);
  return r;
}

RunResult Bridge::relay(std::string input) {
  RunResult r = run(std::move(input));
  EXPECT_EQ(r.status, 0);
  return r;
}

void Bridge::keepSecret(std::string_view secret) {
  // Duplicates are dropped, so screen checks each secret only once.
  if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
    secrets.emplace_back(secret);
  }
}

void Bridge::screen(std::string_view channel, std::string_view text) const {
  if (allowToken) return;
  for (const auto& secret : secrets) {
    // An empty secret would be found at position 0 of any text, so it is skipped.
    if (secret.empty()) continue;
    // The token is looked for raw and in both JSON escapings, with and without "/" escaped,
    // because it may be echoed inside JSON.
    for (const auto& form :
         {secret, escaped(secret, false), escaped(secret, true)}) {
      EXPECT_EQ(text.find(form), std::string_view::npos)
          << "the token " << form << " shows on " << channel << ":\n"
          << text.substr(0, 2000);
    }
  }
}

std::string Bridge::program() const {
  return shell.empty() ? binaryPath() : "/bin/sh";
}

RunOptions Bridge::prepared(std::vector<std::string> args) const {
  RunOptions once = options;
  if (!args.empty()) once.args = std::move(args);
  if (!shell.empty()) {
    // The result is sh -c shell binaryPath args..., so the binary path is $0 and the arguments
    // follow as $1 onward.
    once.args.insert(once.args.begin(), {"-c", shell, binaryPath()});
  }
  return once;
}

LiveBridge::LiveBridge(Bridge& bridge)
    : bridge_(bridge), child_(bridge.program(), bridge.prepared({})) {}

std::optional<std::string> LiveBridge::readLine(
    std::chrono::milliseconds timeout) {
  auto line = child_.readLine(timeout);
  // Each line is screened as it arrives, not only at wait.
  if (line) bridge_.screen("stdout", *line);
  return line;
}

RunResult LiveBridge::wait(std::chrono::milliseconds timeout) {
  RunResult r = child_.wait(timeout);
  EXPECT_FALSE(r.timedOut);
  bridge_.screen("stdout", r.out);
  bridge_.screen("stderr", r.err);
  return r;
}

}  // namespace tessaril::test
