#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/context.h"
#include "output/channels.h"
#include "output/replies.h"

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
std::string drain(int fd) {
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
  // A small pipe makes the kernel take large lines in pieces.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  driver::Context ctx({}, {});
  ctx.outFd = fds[1];
  std::string received;
  std::thread reader([&] { received = drain(fds[0]); });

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
  driver::Context ctx({}, {});
  ctx.errFd = fds[1];
  log(ctx, "");
  log(ctx, "a / b \xC3\xA9");
  close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "tessaril-mcp: \ntessaril-mcp: a / b \xC3\xA9\n");
  close(fds[0]);
}

TEST(Fail, LogsOnceThenAnswersEachIdInOrder) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  driver::Context ctx({}, {});
  ctx.outFd = out[1];
  ctx.errFd = err[1];
  fail(ctx, kNotRelayed, "down", {"1", R"("x")", "1"});
  fail(ctx, kNotRelayed, "no ids", {});
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(
      drain(out[0]),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"down"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"down"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"down"}})"
      "\n");
  EXPECT_EQ(drain(err[0]), "tessaril-mcp: down\ntessaril-mcp: no ids\n");
  close(out[0]);
  close(err[0]);
}

}  // namespace
}  // namespace tessaril::output
