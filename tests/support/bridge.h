// The bridge as the end-to-end tests run it: a data folder of its own
// (TESSARIL_DATA_DIR) with an mcp.json, the environment, and the child
// runner. Every run is also screened for the token: whatever goes wrong, it
// must show on neither standard output nor standard error, as written or
// as JSON text would carry it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child.h"

namespace tessaril::test {

// `items`, each ended by a line feed: the messages an agent writes.
std::string lines(std::initializer_list<std::string> items);

// Holds a "/" so that its JSON-escaped form ("\/") differs from it.
inline constexpr std::string_view kToken = "tok/9f2c-S3cret";

// A JSON object of string members in the order given: mcp.json's url and
// token, mcp-bridge.json's token and name.
std::string configText(
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        members);

class Bridge {
 public:
  // With an mcp.json that names `url` and `token`, or none if `url` is
  // empty; `token` is a secret either way.
  explicit Bridge(std::string_view url = "", std::string_view token = kToken);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  TempDir dir;  // The data folder.
  RunOptions options;
  // Texts that must never show; the token given above is one.
  std::vector<std::string> secrets;
  // For runs known to show the token: say why where it is set.
  bool allowToken = false;
  // When set, the bridge starts through `sh -c shell`, a script that ends
  // with `exec "$0"` and may first change what the bridge inherits.
  std::string shell;

  std::string configPath() const { return dir.path() + "/mcp.json"; }
  // Writes mcp.json; returns its path.
  std::string writeConfig(std::string_view url,
                          std::string_view token = kToken);
  // The endpoint and token from the environment, mcp.json unread.
  void endpointInEnvironment(std::string_view url,
                             std::string_view token = kToken);

  // `args` replace options.args for this run. Fails the test on a time-out.
  RunResult run(std::string input, std::vector<std::string> args = {});
  RunResult check() { return run("", {"--check"}); }
  // The message loop, which ends with status 0 whatever it answered.
  RunResult relay(std::string input);

  void keepSecret(std::string_view secret);
  // Fails the test if `text`, from `channel`, shows a secret.
  void screen(std::string_view channel, std::string_view text) const;

 private:
  friend class LiveBridge;
  std::string program() const;
  RunOptions prepared(std::vector<std::string> args) const;
};

// The bridge spoken to line by line; each line read and the rest of the
// run are screened as Bridge::run's are.
class LiveBridge {
 public:
  explicit LiveBridge(Bridge& bridge);
  void write(std::string_view bytes) { child_.write(bytes); }
  void closeStdin() { child_.closeStdin(); }
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void holdStdout() { child_.holdStdout(); }
  void readStdoutAgain() { child_.readStdoutAgain(); }
  bool awaitStdout(std::chrono::milliseconds timeout) {
    return child_.awaitStdout(timeout);
  }
  RunResult wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return child_.pid(); }
  std::size_t unreadOutput() const { return child_.unreadOutput(); }

 private:
  const Bridge& bridge_;
  Child child_;
};

}  // namespace tessaril::test
