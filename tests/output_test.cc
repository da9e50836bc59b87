#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/channels.h"
#include "output/replies.h"
#include "support/expect.h"

namespace tessaril::output {
namespace {

TEST(Failure, WritesOneCompactLine) {
  EXPECT_EQ(
      failure("7", kNotRelayed, "Cannot read /a/b.json."),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Cannot read /a/b.json."}})");
  EXPECT_EQ(
      failure(R"({"k":["a/b"]})", kTokenRefused, "two\nlines \"q\""),
      R"({"jsonrpc":"2.0","id":{"k":["a/b"]},"error":{"code":-32001,"message":"two\nlines \"q\""}})");
  EXPECT_EQ(
      failure("null", kParseError, "x"),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})");
}

// Reads everything from `fd` until it is closed.
std::string readAll(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(WriteLine, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Channels ctx(fds[1]);
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });

  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&ctx, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of a few bytes up to 200 KB, each made of its writer's letter.
        const std::size_t size = (i % 5 == 0) ? 200000 : 1 + i * 7;
        writeLine(ctx, std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  drain(ctx);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<int> perWriter(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + start, end - start);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos)
        << "line " << lines << " mixes writers";
    ++perWriter[line[0] - 'a'];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  for (int n : perWriter) EXPECT_EQ(n, kLines);
}

TEST(Log, PrefixesAndEndsTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Channels ctx(1, fds[1]);
  log(ctx, "");
  log(ctx, "a / b \xC3\xA9");
  drain(ctx);
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), "tessaril-mcp: \ntessaril-mcp: a / b \xC3\xA9\n");
  close(fds[0]);
}

TEST(Fail, LogsOnceThenAnswersEachIdInOrder) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  Channels ctx(out[1], err[1]);
  fail(ctx, kNotRelayed, "down", {"1", R"("x")", "1"});
  fail(ctx, kNotRelayed, "no ids", {});
  drain(ctx);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(
      readAll(out[0]),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"down"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"down"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"down"}})"
      "\n");
  EXPECT_EQ(readAll(err[0]), "tessaril-mcp: down\ntessaril-mcp: no ids\n");
  close(out[0]);
  close(err[0]);
}

// The two ends of what an agent may give as standard output.
struct Ends {
  int read = -1, write = -1;
};

struct ChannelCase {
  const char* name;
  bool socket;       // a socket pair, as some runtimes give their children
  bool nonBlocking;  // the writing end arrives non-blocking
};

Ends makeEnds(const ChannelCase& c) {
  int fds[2] = {-1, -1};
  const int made =
      c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
  EXPECT_EQ(made, 0);
  if (c.nonBlocking) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  return {fds[0], fds[1]};
}

// Runs `writes` while nobody reads `ends`, which must not wait for a
// reader; then reads everything the channel writes and closes both ends.
std::string writeUnreadThenRead(const Ends& ends, Channel& channel,
                                const std::function<void()>& writes) {
  auto writing = std::async(std::launch::async, writes);
  EXPECT_EQ(writing.wait_for(test::patience(std::chrono::seconds(20))),
            std::future_status::ready)
      << "a write waited for the reader";
  std::string received;
  std::thread reader([&] { received = readAll(ends.read); });
  writing.wait();
  EXPECT_TRUE(channel.drain());
  close(ends.write);
  reader.join();
  close(ends.read);
  return received;
}

// Lines far beyond what the descriptor holds, written while nobody reads:
// no call waits for the reader, and once it reads, every line arrives
// whole and in order, whatever the descriptor is and however it came.
TEST(Channel, NeverWaitsForTheReaderAndLosesNothing) {
  const std::vector<ChannelCase> cases = {
      {"pipe", false, false},
      {"pipe that arrives non-blocking", false, true},
      {"socket pair", true, false},
      {"socket pair that arrives non-blocking", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ends ends = makeEnds(c);
    Channel channel(ends.write);
    std::string expected;
    const std::string received = writeUnreadThenRead(ends, channel, [&] {
      for (int i = 0; i < 20; ++i) {
        const std::string line(500000 + i, static_cast<char>('a' + i));
        channel.write(line, "\n");
        expected += line + "\n";
      }
    });
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
  }
}

// A bounded channel nobody reads keeps what fits and drops whole lines
// beyond it, then says so once it is read again.
TEST(Channel, DropsWholeLinesBeyondItsBound) {
  const Ends ends = makeEnds({"pipe", false, false});
  Channel channel(ends.write, 4096, "dropped\n");
  const std::string line(1000, 'x');
  const std::string received = writeUnreadThenRead(ends, channel, [&] {
    for (int i = 0; i < 1000; ++i) channel.write(line, "\n");
  });
  ASSERT_TRUE(received.ends_with("\ndropped\n"));
  const std::string kept = received.substr(0, received.size() - 8);
  EXPECT_LT(kept.size(), 1000 * (line.size() + 1));
  EXPECT_EQ(kept.size() % (line.size() + 1), 0u);
  EXPECT_EQ(kept.find_first_not_of("x\n"), std::string::npos);
}

// What waits for the reader past the bound, written or only announced,
// makes the channel full; once the reader has taken it down to half, the
// channel says so, once.
TEST(Channel, SaysWhenItHoldsTooMuchForTheReaderAndWhenItDrained) {
  const Ends ends = makeEnds({"pipe", false, false});
  Channel channel(ends.write);
  std::mutex mutex;
  std::condition_variable changed;
  int drained = 0;
  channel.holdAbove(1 << 20, [&] {
    std::lock_guard<std::mutex> hold(mutex);
    ++drained;
    changed.notify_all();
  });
  auto awaitDrained = [&](int times) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(20),
                            [&] { return drained >= times; });
  };
  const std::string line(64 << 10, 'x');
  std::string received;
  // Nobody reads yet: what the pipe does not take waits.
  for (int i = 0; i < 8; ++i) channel.write(line, "\n");
  EXPECT_FALSE(channel.full().load());
  for (int i = 0; i < 16; ++i) channel.write(line, "\n");
  EXPECT_TRUE(channel.full().load());
  std::thread reader([&] { received = readAll(ends.read); });
  EXPECT_TRUE(awaitDrained(1));
  EXPECT_FALSE(channel.full().load());
  EXPECT_TRUE(channel.drain());
  // Bytes on their way count as well, until they arrive.
  channel.expect(3 << 20);
  EXPECT_TRUE(channel.full().load());
  channel.arrived(1 << 20);
  EXPECT_TRUE(channel.full().load());
  channel.arrived(2 << 20);
  EXPECT_FALSE(channel.full().load());
  EXPECT_TRUE(awaitDrained(2));
  // Flow control ended: nothing is held, nobody is told.
  channel.holdAbove(0, nullptr);
  channel.expect(3 << 20);
  EXPECT_FALSE(channel.full().load());
  channel.arrived(3 << 20);
  EXPECT_TRUE(channel.drain());
  close(ends.write);
  reader.join();
  close(ends.read);
  EXPECT_EQ(received.size(), 24 * (line.size() + 1));
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(drained, 2);
}

}  // namespace
}  // namespace tessaril::output
