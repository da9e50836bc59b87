// End-to-end tests of how a run and its requests end when the agent says
// so: with a signal, or by cancelling a request.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/held.h"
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

std::size_t deletesIn(const std::vector<RecordedRequest>& requests) {
  return std::count_if(requests.begin(), requests.end(),
                       [](const auto& r) { return r.method == "DELETE"; });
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

TEST(Lifecycle, EndsOnASignalWhileTheAgentReadsNothing) {
  // The agent stopped reading long ago, with megabytes of answers waiting
  // for it, then asks the bridge to stop: what it has not read within
  // about a second is dropped, and the run ends as a signal ends it.
  constexpr int kCalls = 8;
  const std::string filler(1 << 20, 'z');
  ScriptServer server([&](const RecordedRequest& req) {
    if (req.body.find("tools/call") != std::string::npos) {
      return resultFor(req, R"({"s":")" + filler + "\"}");
    }
    return sessionServer(req);
  });
  Bridge setup(server.url());
  setup.options.readStdout = false;
  LiveBridge bridge(setup);
  std::string input = std::string(kInitialize) + "\n";
  for (int id = 1; id <= kCalls; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call"})" + "\n";
  }
  bridge.write(input);
  // The pipe holds part of a large answer, whose writer waits for room.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bridge.unreadOutput() < 16384 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(bridge.unreadOutput(), 16384u);
  ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
  const RunResult r = bridge.wait(30s);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.signal, 0);
  const auto requests = server.requests();
  EXPECT_EQ(deletesIn(requests), 1u);
  EXPECT_EQ(requests.back().method, "DELETE");
}

TEST(Lifecycle, BoundsTheWholeDeleteWhenTheServerTricklesItsAnswer) {
  // The server answers the DELETE a byte at a time, never pausing long
  // enough for a time-out between bytes; the end of the run must not wait
  // for the end of that answer.
  struct Case {
    const char* name;
    int signal;  // 0: the end of input ends the run
  };
  const Case cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate finished;
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method != "DELETE") return sessionServer(req);
      Answer a{.mode = Answer::Mode::streamed,
               .pieces = std::vector<std::string>(400, " ")};
      a.beforePiece = [&](std::size_t) { return !finished.await(250ms); };
      return a;
    });
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    if (c.signal != 0) {
      ASSERT_EQ(kill(bridge.pid(), c.signal), 0);
    } else {
      bridge.closeStdin();
    }
    // The trickle would last 100 s.
    const RunResult r = bridge.wait(30s);
    finished.open();
    EXPECT_EQ(r.status, c.signal == 0 ? 0 : 128 + c.signal);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(deletesIn(server.requests()), 1u);
  }
}

TEST(Lifecycle, EndsASessionOnceWhenInputEndsAndASignalComeTogether) {
  // Agents close standard input and send SIGTERM at once; whichever the
  // bridge meets first, the session gets one DELETE, and the signal gives
  // the status.
  struct Case {
    const char* name;
    bool signalFirst;
  };
  const Case cases[] = {{"end of input, then SIGTERM", false},
                        {"SIGTERM, then end of input", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    int deletes = 0;
    // The first DELETE is answered once a second one comes, or after
    // 1.8 s: still under way when the second way to end the run comes.
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method != "DELETE") return sessionServer(req);
      std::unique_lock lock(mutex);
      if (++deletes == 1) {
        changed.wait_for(lock, 1800ms, [&] { return deletes > 1; });
      } else {
        changed.notify_all();
      }
      return Answer{.status = 200};
    });
    Bridge setup(server.url());
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    if (c.signalFirst) {
      ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
    } else {
      bridge.closeStdin();
    }
    ASSERT_TRUE(server.waitForRequests(2, 10s));  // initialize, DELETE
    if (c.signalFirst) {
      bridge.closeStdin();
    } else {
      ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
    }
    const RunResult r = bridge.wait(30s);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(deletesIn(server.requests()), 1u);
  }
}

#if defined(__linux__)
// Whether `pid` runs the bridge and its main has begun: it started with
// standard error closed, which main opens first of all, on /dev/null.
bool bridgeMainBegun(pid_t pid, const std::filesystem::path& binary) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  if (std::filesystem::read_symlink(proc + "/exe", error) != binary) {
    return false;
  }
  return std::filesystem::read_symlink(proc + "/fd/2", error) == "/dev/null";
}
#endif

TEST(Lifecycle, EndsOnASignalSentInItsFirstMoments) {
#if !defined(__linux__)
  GTEST_SKIP() << "watches the bridge start through /proc";
#else
  // Signals sent as soon as the bridge's main has begun, before it has
  // read its command line: the run ends as a signal ends it, with 128 +
  // the signal, not killed by it. Signals pending together are taken in
  // the order the system hands them over.
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::set<int> statuses;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}, {128 + SIGTERM}},
      {"SIGINT", {SIGINT}, {128 + SIGINT}},
      {"SIGTERM and SIGHUP at once",
       {SIGTERM, SIGHUP},
       {128 + SIGTERM, 128 + SIGHUP}},
  };
  const auto binary = std::filesystem::canonical(binaryPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge setup;
    setup.shell = "exec \"$0\" 2>&-";
    // A large environment, which the bridge reads before anything else:
    // its first moments last a few milliseconds.
    for (int i = 0; i < 20000; ++i) {
      setup.options.env["TESSARIL_TEST_FILLER_" + std::to_string(i)] = "x";
    }
    LiveBridge bridge(setup);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!bridgeMainBegun(bridge.pid(), binary) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(bridgeMainBegun(bridge.pid(), binary));
    for (const int signal : c.signals) {
      ASSERT_EQ(kill(bridge.pid(), signal), 0);
    }
    const RunResult r = bridge.wait(30s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(c.statuses.count(r.status)) << r.status;
    EXPECT_EQ(r.out, "");
  }
#endif
}

TEST(Lifecycle, EndsACheckOnASignalAndItsSession) {
  // --check opened a session of its own for a server that answers only
  // within one, and the server holds the check's question.
  ScriptServer server([](const RecordedRequest& req) {
    if (!req.header("Mcp-Session-Id") &&
        req.body.find("\"initialize\"") == std::string::npos) {
      return json(R"({"jsonrpc":"2.0","error":{"code":-32000,)"
                  R"("message":"Bad Request: No valid session ID"},)"
                  R"("id":null})",
                  400);
    }
    if (req.body.find("tools/list") != std::string::npos) {
      return Answer{.mode = Answer::Mode::never};
    }
    return sessionServer(req);
  });
  Bridge setup(server.url());
  setup.options.args = {"--check"};
  LiveBridge bridge(setup);
  // The probe, initialize, initialized, the probe within the session.
  ASSERT_TRUE(server.waitForRequests(4, 10s));
  ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
  const RunResult r = bridge.wait(30s);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].header("Mcp-Session-Id"), "s-1");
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

TEST(Lifecycle, ChecksAServerThatKeepsTheAnswersStreamOpen) {
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with comments");
    Gate held;
    ScriptServer server([&](const RecordedRequest& req) {
      return heldOpen({R"({"jsonrpc":"2.0","id":)" + idIn(req) +
                       R"(,"result":{"tools":[{"name":"a"}]}})"},
                      silent ? &held : nullptr);
    });
    OpensOnExit release(held);
    Bridge setup(server.url());
    setup.options.timeout = 15s;
    const RunResult r = setup.check();
    EXPECT_EQ(r.out, "ok: 1 tools at " + server.url() + ", token from " +
                         setup.configPath() + "\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Lifecycle, ChecksAServerThatKeepsANotificationsStreamOpen) {
  // A server that answers only within a session, and keeps the stream it
  // answers "initialized" with open: the check awaits no answer there.
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with comments");
    Gate held;
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.method == "DELETE") return Answer{.status = 200};
      if (idIn(req) == "null") return heldOpen({}, silent ? &held : nullptr);
      if (req.body.find("\"initialize\"") != std::string::npos) {
        Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
        a.headers.push_back({"Mcp-Session-Id", "s-1"});
        return a;
      }
      if (!req.header("Mcp-Session-Id")) {
        return json(R"({"jsonrpc":"2.0","id":1,"error":)"
                    R"({"code":-32000,"message":"No session"}})",
                    400);
      }
      return resultFor(req, R"({"tools":[{"name":"a"}]})");
    });
    OpensOnExit release(held);
    Bridge setup(server.url());
    setup.options.timeout = 20s;
    const RunResult r = setup.check();
    EXPECT_EQ(r.out, "ok: 1 tools at " + server.url() + ", token from " +
                         setup.configPath() + "\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Lifecycle, OpensANewSessionWhenTheServerForgotTheOldOne) {
  // After a restart the server knows no session, and speaks `version`.
  // It refuses the old session with 404 as MCP says, or with the 400 of
  // servers made from the SDK's examples.
  // The new session's initialize may be answered with a stream that the
  // server keeps open after the answer.
  struct Case {
    std::string version;
    bool reopens;
    int refusal;
    std::string message;
    bool heldStream = false;
  };
  const Case cases[] = {
      {"2025-06-18", true, 404, "Session not found"},
      {"2024-11-05", false, 404, "Session not found"},
      {"2025-06-18", true, 400, "Bad Request: No valid session ID provided"},
      {"2025-06-18", true, 404, "Session not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.refusal) +
                 (c.heldStream ? " held" : ""));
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
        if (generation == 2 && c.heldStream) a = heldOpen({a.body});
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
      ASSERT_EQ(requests.size(), 8u);
      EXPECT_NE(requests[4].body.find("notifications/initialized"),
                std::string::npos);
      // Then, in whatever order, the call in the new session and the
      // DELETE of each session, the old one's as it is given up.
      std::vector<std::string> rest;
      for (std::size_t i = 5; i < requests.size(); ++i) {
        rest.push_back(requests[i].method + " " +
                       requests[i].header("Mcp-Session-Id").value_or(""));
      }
      std::sort(rest.begin(), rest.end());
      EXPECT_EQ(rest, (std::vector<std::string>{"DELETE s-1", "DELETE s-2",
                                                "POST s-2"}));
    } else {
      EXPECT_EQ(r.err, "tessaril-mcp: " + lost + "\n");
    }
  }
}

TEST(Lifecycle, GoesOnOnceTheNewSessionsInitializedStreamPauses) {
  // Recovery's "notifications/initialized" awaits no answer: a stream the
  // server keeps open for it, silent or with comments, is closed once its
  // events pause, and the request that waits for the new session goes on,
  // long before the exchange's time-out.
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with comments");
    Gate held;
    std::atomic<int> generation{1};
    ScriptServer server([&](const RecordedRequest& req) {
      const std::string current = "s-" + std::to_string(generation.load());
      const auto session = req.header("Mcp-Session-Id");
      if (session && *session != current) {
        return json(R"({"jsonrpc":"2.0","error":{"code":-32001,)"
                    R"("message":"Session not found"},"id":null})",
                    404);
      }
      if (req.body.find("\"initialize\"") != std::string::npos) {
        Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
        a.headers.push_back({"Mcp-Session-Id", current});
        return a;
      }
      if (req.method == "DELETE") return Answer{.status = 202};
      if (idIn(req) == "null") {
        if (generation == 1) return Answer{.status = 202};
        return heldOpen({}, silent ? &held : nullptr);
      }
      return resultFor(req, R"({"session":")" + current + "\"}");
    });
    OpensOnExit release(held);
    Bridge setup(server.url());
    setup.options.timeout = 60s;
    LiveBridge bridge(setup);
    bridge.write(std::string(kInitialize) + "\n" +
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                 "\n");
    ASSERT_TRUE(bridge.readLine(10s));
    ASSERT_TRUE(server.waitForAnswers(2, 10s));
    generation = 2;  // the browser restarted
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                 "\n");
    EXPECT_EQ(bridge.readLine(10s),
              R"({"jsonrpc":"2.0","id":1,"result":{"session":"s-2"}})");
    bridge.closeStdin();
    const RunResult r = bridge.wait(20s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Lifecycle, KeepsTheSessionWhenARefusalIsNotAboutIt) {
  // A 400 whose error's message is about something else, whatever its data
  // says, or one for a request that carried no session, is the server's
  // answer to the request: relayed as it came, the request posted once,
  // the session left as it is.
  struct Case {
    const char* name;
    bool session;  // the server opens one
    std::string error;
  };
  const Case cases[] = {
      {"the session named in the error's data", true,
       R"({"code":-32602,"message":"Invalid params",)"
       R"("data":{"missing":"sessionName"}})"},
      {"a member of the error named session", true,
       R"({"session":"s-1","code":-32602,"message":"Invalid params"})"},
      {"no session to forget", false,
       R"({"code":-32000,"message":"Bad Request: No valid session ID"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal =
        R"({"jsonrpc":"2.0","id":1,"error":)" + c.error + "}";
    ScriptServer server([&](const RecordedRequest& req) {
      if (req.body.find("\"initialize\"") != std::string::npos) {
        Answer a = resultFor(req, R"({"protocolVersion":"2025-06-18"})");
        if (c.session) a.headers.push_back({"Mcp-Session-Id", "s-1"});
        return a;
      }
      if (req.body.find("tools/call") != std::string::npos) {
        return json(refusal, 400);
      }
      return Answer{.status = 202};
    });
    Bridge setup(server.url());
    const RunResult r = setup.relay(
        lines({std::string(kInitialize),
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
               R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"}));
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":)"
                     R"("2025-06-18"}})"
                     "\n" +
                         refusal + "\n");
    EXPECT_EQ(r.err, "");
    // The server's own stream may be asked for or not before the run
    // ends, and the two messages after initialize travel side by side.
    std::vector<std::string> sent;
    for (const auto& req : server.requests()) {
      if (req.method == "GET") continue;
      sent.push_back(req.method == "POST" ? req.body.substr(0, 48)
                                          : req.method);
    }
    if (sent.size() >= 3) std::sort(sent.begin() + 1, sent.begin() + 3);
    std::vector<std::string> expected = {
        std::string(kInitialize).substr(0, 48),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
        R"({"jsonrpc":"2.0","method":"notifications/initial)"};
    if (c.session) expected.push_back("DELETE");
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
}  // namespace tessaril::test
