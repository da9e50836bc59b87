// End-to-end tests of an agent that does not read its standard output for a
// while: the bridge goes on taking its messages, a cancellation among
// them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

TEST(SlowReader, TakesACancellationWhileAnAnswerWaitsForTheAgent) {
  // Far more than a pipe holds: the bridge's write of it waits for the
  // agent.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":{"data":")" +
                          std::string(8 << 20, 'x') + "\"}}";
  ScriptServer server([&](const RecordedRequest& req) {
    if (req.body.find("tools/call") != std::string::npos) return json(big);
    if (idIn(req) == "null") return Answer{.status = 202};
    return resultFor(req);
  });
  Bridge setup(server.url());
  LiveBridge bridge(setup);
  bridge.holdStdout();
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
               "\n");
  // The answer has started out; the rest waits for the agent.
  ASSERT_TRUE(bridge.awaitStdout(20s));
  bridge.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
               R"("params":{"requestId":1}})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
               "\n");
  // Both are read and relayed while the agent still reads nothing.
  EXPECT_TRUE(server.waitForRequests(3, 20s));
  bridge.readStdoutAgain();
  // The answer that was under way goes out whole, then the ping's.
  EXPECT_TRUE(bridge.readLine(20s) == big);
  EXPECT_EQ(bridge.readLine(20s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  bridge.closeStdin();
  const RunResult r = bridge.wait(20s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessaril::test
