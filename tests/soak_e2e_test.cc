// A soak run of the bridge under faults: tens of thousands of requests with
// several in flight, while the server is stopped and replaced, the token is
// rotated, and mcp.json is rewritten in place or removed for a moment. Every
// request must get exactly one line: the server's answer, or the error
// reply for the fault that struck it, each checked as the exact text the
// test expects rather than through the bridge's own JSON reader.
//
// It lasts about 45 s; TESSARIL_SOAK_SECONDS sets another length, for long
// runs:
//   TESSARIL_SOAK_SECONDS=600 build/tests/tessaril_tests --gtest_filter='Soak*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSeconds = 45;
// The pace of the default run: 30,000 requests in 45 s. The test server
// gives each connection a thread, which the thread sanitizer cannot keep up
// with at that pace: instrumented builds go at a tenth of it.
constexpr int kRequestsPerSecond =
    30000 / kDefaultSeconds / (kInstrumented ? 10 : 1);
// More unanswered requests than this means the bridge has fallen behind.
constexpr int kMostUnanswered = 5000;
constexpr const char* kTokenPrefix = "soak-token-";

int soakSeconds() {
  const char* text = std::getenv("TESSARIL_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultSeconds;
  const int seconds = std::atoi(text);
  return seconds > 0 ? seconds : kDefaultSeconds;
}

// The i-th request's id as written, and as the bridge writes it back
// (compact JSON: escapes that JSON doesn't need are gone).
struct Id {
  std::string written, compact;
};

Id idFor(int i) {
  const std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return {n, n};
    case 1:
      return {"\"s-" + n + "\"", "\"s-" + n + "\""};
    case 2:  // Beyond 64 bits.
      return {"98765432109876543210" + n, "98765432109876543210" + n};
    case 3:
      return {"-" + n + ".5e+1", "-" + n + ".5e+1"};
    default:
      return {"\"\\u00e9\\/" + n + "\"", "\"\xC3\xA9/" + n + "\""};
  }
}

std::string answerFor(const std::string& compactId) {
  return R"({"jsonrpc":"2.0","id":)" + compactId + R"(,"result":{}})";
}

// What the server, the chaos and the tally share.
struct World {
  std::mutex mutex;
  std::string token;  // The only one the server takes.
  int tokens = 0;
  std::set<std::string> urls;  // Every server's, in mcp.json before use.
};

ScriptServer::Handler handlerFor(World& world) {
  return [&world](const RecordedRequest& req) {
    {
      std::lock_guard<std::mutex> hold(world.mutex);
      if (req.header("Authorization") != "Bearer " + world.token) {
        return Answer{.status = 401};
      }
    }
    const auto start = req.body.find(R"("id":)");
    if (start == std::string::npos) return Answer{.status = 202};
    const auto end = req.body.find(R"(,"method")", start);
    const std::string id = req.body.substr(start + 5, end - start - 5);
    Answer a = json(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    // Some answers take a few milliseconds, so that several are in flight.
    const std::size_t spread = std::hash<std::string>{}(id) % 8;
    if (spread < 3) a.delay = std::chrono::milliseconds(1 + spread * 2);
    return a;
  };
}

struct Faults {
  int restarts = 0, rotations = 0, rewrites = 0, removals = 0;
  int total() const { return restarts + rotations + rewrites + removals; }
};

// Stops the server and starts another, rotates the token, rewrites mcp.json
// in place or takes it away for a moment, at random, until told to stop.
class Chaos {
 public:
  Chaos(World& world, std::string path, unsigned seed)
      : world_(world), path_(std::move(path)), random_(seed) {
    start();
    rotate();
    faults_.rotations = 0;
  }

  void run(const std::atomic<bool>& done) {
    std::uniform_int_distribution<int> pause(20, 250), kind(0, 3), brief(1, 30);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
      switch (kind(random_)) {
        case 0: {
          peakInFlight_ = std::max(peakInFlight_, server_->maxInFlight());
          connections_ += server_->connections();
          server_->stop();
          start();
          writeAtomically(config());
          ++faults_.restarts;
          break;
        }
        case 1:
          rotate();
          break;
        case 2: {
          // Truncated, then written in two pieces: readers may find the file
          // empty or half written.
          const std::string text = config();
          const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          const std::size_t half = text.size() / 2;
          ASSERT_EQ(::write(fd, text.data(), half), ssize_t(half));
          std::this_thread::sleep_for(
              std::chrono::milliseconds(brief(random_)));
          ASSERT_EQ(::write(fd, text.data() + half, text.size() - half),
                    ssize_t(text.size() - half));
          ::close(fd);
          ++faults_.rewrites;
          break;
        }
        default:
          ASSERT_EQ(std::remove(path_.c_str()), 0);
          std::this_thread::sleep_for(
              std::chrono::milliseconds(brief(random_)));
          writeAtomically(config());
          ++faults_.removals;
      }
    }
  }

  const Faults& faults() const { return faults_; }
  int connections() const { return connections_ + server_->connections(); }
  // The most requests any of the servers held unanswered at once.
  int peakInFlight() const {
    return std::max(peakInFlight_, server_->maxInFlight());
  }

 private:
  void start() {
    server_ = std::make_unique<ScriptServer>(handlerFor(world_));
    std::lock_guard<std::mutex> hold(world_.mutex);
    world_.urls.insert(server_->url());
  }

  std::string config() {
    std::lock_guard<std::mutex> hold(world_.mutex);
    return configText({{"url", server_->url()}, {"token", world_.token}});
  }

  // The server takes only the new token at once; a relay that read the old
  // one from mcp.json just before is refused.
  void rotate() {
    {
      std::lock_guard<std::mutex> hold(world_.mutex);
      world_.token = kTokenPrefix + std::to_string(++world_.tokens);
    }
    writeAtomically(config());
    ++faults_.rotations;
  }

  void writeAtomically(const std::string& text) {
    const std::string fresh = path_ + ".new";
    FILE* file = std::fopen(fresh.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
  }

  World& world_;
  std::string path_;
  std::mt19937 random_;
  std::unique_ptr<ScriptServer> server_;
  Faults faults_;
  int peakInFlight_ = 0;
  int connections_ = 0;
};

// How the lines on standard output answered the requests. Each must be,
// byte for byte, the server's answer or the error reply for one of the
// faults, for an id as the test wrote it back.
struct Tally {
  World& world;
  std::string path;                                // mcp.json's
  std::unordered_map<std::string, int> answers{};  // By compact id.
  long server = 0, tokenRefused = 0, cannotRead = 0, notAnswering = 0;
  long unexpected = 0;
  std::vector<std::string> samples{};  // The first odd lines.

  void take(const std::string& line) {
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    // No id the test sends holds a comma.
    const auto comma = line.find(',', head.size());
    const std::string id = line.starts_with(head) && comma != std::string::npos
                               ? line.substr(head.size(), comma - head.size())
                               : "";
    ++answers[id];
    if (line == answerFor(id)) {
      ++server;
    } else if (line ==
               reply(id, -32001,
                     fill(kTokenRefused, {{"source", "from " + path}}))) {
      ++tokenRefused;
    } else if (line == reply(id, -32000, fill(kCannotRead, {{"path", path}}))) {
      ++cannotRead;
    } else if (isNotAnswering(line, id)) {
      ++notAnswering;
    } else {
      ++unexpected;
      if (samples.size() < 5) samples.push_back(line.substr(0, 300));
    }
  }

  // At one of the servers' URLs, for whatever reason: that depends on the
  // moment the server went.
  bool isNotAnswering(std::string_view line, const std::string& id) const {
    const std::string text =
        reply(id, -32000, fill(kNotAnswering, {{"reason", "\x01"}}));
    const auto cut = text.find('\x01');
    const std::string_view tail = std::string_view(text).substr(cut + 1);
    if (!line.ends_with(tail)) return false;
    std::lock_guard<std::mutex> hold(world.mutex);
    for (const auto& url : world.urls) {
      const std::string start = fill(text.substr(0, cut), {{"url", url}});
      if (line.size() > start.size() + tail.size() && line.starts_with(start)) {
        const auto reason =
            line.substr(start.size(), line.size() - start.size() - tail.size());
        return reason.find_first_of("\"\\") == std::string_view::npos;
      }
    }
    return false;
  }
};

TEST(SoakE2E, AnswersEveryRequestExactlyOnceWhileFaultsStrike) {
  const int seconds = soakSeconds();
  const int requests = kRequestsPerSecond * seconds;
  const unsigned seed = std::random_device{}();
  std::cout << "soak: " << seconds << " s, " << requests << " requests, seed "
            << seed << std::endl;

  World world;
  Bridge setup;  // mcp.json comes from the chaos.
  setup.keepSecret(kTokenPrefix);
  Chaos chaos(world, setup.configPath(), seed);
  LiveBridge bridge(setup);

  std::mutex mutex;
  std::condition_variable progress;
  long answered = 0;  // guarded by mutex
  bool behind = false;
  int notifications = 0;

  // Child::write touches only the child's stdin, readLine only what its
  // reader collected, so one thread may write while this one reads.
  std::atomic<bool> written = false;
  std::thread writer([&] {
    std::mt19937 random(seed + 1);
    std::uniform_int_distribution<int> burst(1, 40);
    const auto start = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(seconds));
    for (int i = 0; i < requests && !behind;) {
      std::string lines;
      for (int n = burst(random); n > 0 && i < requests; --n, ++i) {
        lines += R"({"jsonrpc":"2.0","id":)" + idFor(i).written +
                 R"(,"method":"tools/call","params":{"n":)" +
                 std::to_string(i) + "}}\n";
        if (i % 10 == 0) {
          lines += R"({"jsonrpc":"2.0","method":"notifications/progress"})"
                   "\n";
          ++notifications;
        }
      }
      bridge.write(lines);
      // Keeps to the pace of the run, and gives up if the bridge falls
      // far behind rather than pile up requests without end.
      std::unique_lock<std::mutex> hold(mutex);
      progress.wait_until(hold, start + span / requests * i,
                          [&] { return i - answered > kMostUnanswered; });
      if (!progress.wait_for(hold, 60s,
                             [&] { return i - answered <= kMostUnanswered; })) {
        behind = true;
      }
    }
    bridge.closeStdin();
    written = true;
  });
  std::thread troublemaker([&] { chaos.run(written); });

  Tally tally{world, setup.configPath()};
  while (auto line = bridge.readLine(120s)) {
    tally.take(*line);
    std::lock_guard<std::mutex> hold(mutex);
    ++answered;
    progress.notify_all();
  }
  writer.join();
  troublemaker.join();
  const RunResult end = bridge.wait(60s);

  long lost = 0, duplicated = 0;
  for (int i = 0; i < requests; ++i) {
    const auto it = tally.answers.find(idFor(i).compact);
    const int count = it == tally.answers.end() ? 0 : it->second;
    if (count == 0) ++lost;
    if (count > 1) duplicated += count - 1;
  }
  long strangers = 0;  // Lines answering ids that were never sent.
  for (const auto& [id, count] : tally.answers) strangers += count;
  strangers -= requests - lost + duplicated;

  const Faults& f = chaos.faults();
  std::cout << "soak: requests " << requests << " (and " << notifications
            << " notifications); faults " << f.total() << " (server restarts "
            << f.restarts << ", token rotations " << f.rotations
            << ", rewrites in place " << f.rewrites << ", removals "
            << f.removals << "); answers: server " << tally.server
            << ", cannot read " << tally.cannotRead << ", not answering "
            << tally.notAnswering << ", token refused " << tally.tokenRefused
            << "; lost " << lost << ", duplicated " << duplicated
            << ", unknown ids " << strangers << ", unexpected "
            << tally.unexpected << "; at most " << chaos.peakInFlight()
            << " in flight, " << chaos.connections() << " connections"
            << std::endl;
  RecordProperty("requests", requests);
  RecordProperty("faults", f.total());
  RecordProperty("peakInFlight", chaos.peakInFlight());
  RecordProperty("serverAnswers", static_cast<int>(tally.server));
  RecordProperty("notRelayed",
                 static_cast<int>(tally.cannotRead + tally.notAnswering));
  RecordProperty("tokenRefused", static_cast<int>(tally.tokenRefused));
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("duplicated", static_cast<int>(duplicated));

  EXPECT_FALSE(behind) << "the bridge fell more than " << kMostUnanswered
                       << " answers behind for a minute";
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "") << "a last line without its line feed";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(strangers, 0);
  EXPECT_EQ(tally.unexpected, 0);
  for (const auto& line : tally.samples) ADD_FAILURE() << line;
  // Faults were in fact injected, and some answers still came through.
  EXPECT_GT(f.total(), 0);
  EXPECT_GT(tally.server, 0);
}

}  // namespace
}  // namespace tessaril::test
