// The HTTP session on its own, against a scripted server on 127.0.0.1.
#include "link/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace tessaril::link
