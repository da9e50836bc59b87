// The HTTP session on its own, against a scripted server on 127.0.0.1.
#include "link/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/expect.h"
#include "support/script_server.h"

namespace tessaril::link {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptServer;

// While it lives, the process can open no further descriptor.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = dup(0);
    close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

Request post(const std::string& url) {
  return Request{
      "POST",
      std::make_shared<const std::string>(R"({"id":1})"),
      *Url::parse(url),
      std::make_shared<const HeaderLines>(std::vector<std::string>{}),
      5,
      {},
      nullptr,
      0};
}

TEST(Session, FailsAnExchangeCleanlyWhileNoDescriptorIsLeftThenRecovers) {
  if (test::kInstrumented) {
    // The sanitizers' runtimes need descriptors of their own (a pipe to
    // probe memory, say) and report faults that are not there without.
    GTEST_SKIP() << "needs a process with no sanitizer runtime";
  }
  ScriptServer server([](const RecordedRequest&) {
    return test::json(R"({"id":1,"result":{}})");
  });
  Session session;
  {
    NoDescriptorsLeft none;
    auto pending = std::async(std::launch::async, [&] {
      return session.exchange(post(server.url()));
    });
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready)
        << "the exchange never ended";
    const Reply reply = pending.get();
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.problem,
              "the HTTP client could not start: too many open files");
  }
  const Reply reply = session.exchange(post(server.url()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.bytes(), R"({"id":1,"result":{}})");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Writes a byte to `fd` unless it is gone within `after`, so that a pass
// that would wait for ever ends, and the test fails rather than hangs.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::seconds after)
      : thread_([fd, after, gone = gone_.get_future()] {
          if (gone.wait_for(after) != std::future_status::ready) {
            EXPECT_EQ(write(fd, "x", 1), 1);
          }
        }) {}
  ~Watchdog() {
    gone_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> gone_;
  std::thread thread_;
};

// The serving thread repeats the passes of its loop itself, between reads
// of its input: an exchange it starts is carried and handed to `done` on
// this very thread, a pass ends once the watched descriptor can be read,
// and a wake-up from another thread ends a pass with nothing to do.
TEST(Session, ServingThreadCarriesItsExchangesInPassesBetweenReads) {
  ScriptServer server([](const RecordedRequest&) {
    return test::json(R"({"id":1,"result":{}})");
  });
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  Session session;
  auto serving = session.serveHere();
  {
    Watchdog watchdog(input[1], 20s);
    std::optional<Reply> reply;
    std::thread::id carriedOn;
    session.start(post(server.url()), [&](Reply&& r, json::Parser&) {
      reply = std::move(r);
      carriedOn = std::this_thread::get_id();
    });
    while (!reply) {
      ASSERT_FALSE(serving.pass(input[0]))
          << "the exchange did not end on this thread";
    }
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.bytes(), R"({"id":1,"result":{}})");
    EXPECT_EQ(carriedOn, std::this_thread::get_id());

    ASSERT_EQ(write(input[1], "x", 1), 1);
    EXPECT_TRUE(serving.pass(input[0]));
    char byte;
    ASSERT_EQ(read(input[0], &byte, 1), 1);

    std::thread waker([&session] { session.wake(); });
    EXPECT_FALSE(serving.pass(input[0])) << "the wake-up was lost";
    waker.join();
  }
  close(input[0]);
  close(input[1]);
}

}  // namespace
}  // namespace tessaril::link
