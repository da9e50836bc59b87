// A relay's shared state from memory: answers taken at most once, the
// agent's cancellations, what is left waiting, and the events queued for
// the work queue; also with threads racing as the last answer, a
// cancellation and the end of an exchange do.
#include "relay/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::relay {
namespace {

json::Answer answer(const std::string& text, json::Parser& parser) {
  return json::readAnswer(json::Padded(text), parser);
}

std::string answerTo(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
}

// Steps taken one after another: an answer ("id" or a whole answer) that
// writes `written`, or a cancellation.
struct Op {
  bool cancel;
  std::string what;
  std::string written = {};
};

struct Case {
  std::string name;
  std::vector<std::string> ids;
  bool initialize;
  std::vector<Op> ops;
  std::vector<std::string> left;  // waiting at the end
  bool stop;                      // the exchange was told to end
  bool opensSession = false;      // by the last answer
};

TEST(RelayState, TakesAnswersAndCancellationsInAnyOrder) {
  const std::string one = answerTo("1"), two = answerTo("2");
  const std::string note = R"({"jsonrpc":"2.0","method":"n"})";
  const Case cases[] = {
      {"answers in turn",
       {"1", "2"},
       false,
       {{false, one, one}, {false, two, two}},
       {},
       true},
      {"an answer short of the last keeps the exchange",
       {"1", "2"},
       false,
       {{false, two, two}},
       {"1"},
       false},
      {"a second answer for an id is not written",
       {"1"},
       false,
       {{false, one, one}, {false, one, ""}},
       {},
       true},
      {"a cancelled request gets no answer",
       {"1"},
       false,
       {{true, "1"}, {false, one, ""}},
       {},
       true},
      {"cancelling what was not asked, or twice, changes nothing",
       {"1", "2"},
       false,
       {{true, "3"}, {true, "1"}, {true, "1"}},
       {"2"},
       false},
      {"cancelling after the answer changes nothing",
       {"1"},
       false,
       {{false, one, one}, {true, "1"}},
       {},
       true},
      {"a message of notifications awaits nothing, and keeps its stream",
       {},
       false,
       {{false, note, note}},
       {},
       false},
      {"the result of an initialize opens a session",
       {"0"},
       true,
       {{false, answerTo("0"), answerTo("0")}},
       {},
       true,
       true},
      {"its error does not",
       {"0"},
       true,
       {{false, R"({"id":0,"error":{}})", R"({"id":0,"error":{}})"}},
       {},
       true,
       false},
      {"nor does the result of another request",
       {"1"},
       false,
       {{false, one, one}},
       {},
       true,
       false},
  };
  json::Parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(c.ids, false, c.initialize);
    bool opens = false;
    for (const Op& op : c.ops) {
      SCOPED_TRACE(op.what);
      if (op.cancel) {
        relay.cancel(op.what);
        continue;
      }
      json::Answer read = answer(op.what, parser);
      const Delivery delivery = relay.take(read);
      EXPECT_EQ(delivery.taken.line, op.written);
      opens = delivery.opensSession;
    }
    EXPECT_EQ(relay.waiting().unanswered, c.left);
    EXPECT_EQ(relay.stop().load(), c.stop);
    EXPECT_EQ(opens, c.opensSession);
  }
}

// Two threads deliver the same answers (a server that repeats itself), a
// third cancels a request, a fourth ends the exchange and asks what is left
// waiting: each request is written at most once, a cancelled one never
// after its cancellation, and nothing is left waiting at the end.
TEST(RelayState, AnswersEachRequestAtMostOnceWhateverRacesIt) {
  const std::vector<std::string> ids = {"1", "2", "3"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Relay relay(ids, true, false);
    std::mutex mutex;
    std::vector<std::string> written;
    std::latch start(4);
    auto deliver = [&](std::vector<std::string> order) {
      json::Parser parser;
      start.arrive_and_wait();
      for (const std::string& id : order) {
        json::Answer read = answer(answerTo(id), parser);
        const Delivery delivery = relay.take(read);
        if (delivery.taken.line.empty()) continue;
        std::lock_guard<std::mutex> hold(mutex);
        written.push_back(id);
      }
    };
    std::thread first(deliver, std::vector<std::string>{"1", "2", "3"});
    std::thread second(deliver, std::vector<std::string>{"3", "2", "1"});
    std::thread canceller([&] {
      start.arrive_and_wait();
      relay.cancel("2");
    });
    Waiting midway;
    std::thread ender([&] {
      start.arrive_and_wait();
      midway = relay.waiting();
    });
    for (std::thread* t : {&first, &second, &canceller, &ender}) t->join();
    auto times = [&](const std::string& id) {
      return std::count(written.begin(), written.end(), id);
    };
    EXPECT_EQ(times("1"), 1);
    EXPECT_LE(times("2"), 1);  // none when the cancellation came first
    EXPECT_EQ(times("3"), 1);
    for (const std::string& id : midway.unanswered) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
    }
    EXPECT_EQ(relay.waiting().unanswered, std::vector<std::string>{});
    EXPECT_TRUE(relay.stop().load());
  }
}

// A channel that writes nowhere: the relay only announces sizes to it.
struct Announced {
  Announced() : fd(::open("/dev/null", O_WRONLY)), out(fd) {
    out.holdAbove(1, [] {});
  }
  ~Announced() {
    out.holdAbove(0, nullptr);
    ::close(fd);
  }
  int fd;
  output::Channel out;
};

TEST(RelayState, QueuesEveryEventAfterALargeOneAndRunsTheEndAfterThem) {
  Relay relay({"1"}, false, false);
  Announced announced;
  json::Padded small(std::string("{}"));
  EXPECT_EQ(relay.queueEvent(small, {}, false, announced.out),
            Relay::Queued::no);
  EXPECT_EQ(small.view(), "{}");  // left to the caller, who writes it
  EXPECT_FALSE(relay.afterEvents([] { return Work(); }));
  json::Padded large(std::string("[1]"));
  EXPECT_EQ(relay.queueEvent(large, {}, true, announced.out),
            Relay::Queued::first);
  // Announced before it reaches the channel: the streams are held back.
  EXPECT_TRUE(announced.out.full().load());
  json::Padded after(std::string("[2]"));
  EXPECT_EQ(relay.queueEvent(after, {}, false, announced.out),
            Relay::Queued::yes);
  int ended = 0;
  EXPECT_TRUE(relay.afterEvents(
      [&] { return Work([&ended](json::Parser&) { ++ended; }); }));
  Relay::Drained drained = relay.takeEvents();
  ASSERT_EQ(drained.events.size(), 2u);
  EXPECT_EQ(drained.events[0].data.view(), "[1]");
  EXPECT_EQ(drained.events[1].data.view(), "[2]");
  EXPECT_FALSE(drained.after);
  announced.out.arrived(6);
  EXPECT_FALSE(announced.out.full().load());
  drained = relay.takeEvents();
  EXPECT_TRUE(drained.events.empty());
  ASSERT_TRUE(drained.after);
  json::Parser parser;
  drained.after(parser);
  EXPECT_EQ(ended, 1);
  // The drainer is done: a small event goes out where it came again.
  EXPECT_EQ(relay.queueEvent(small, {}, false, announced.out),
            Relay::Queued::no);
}

// The thread that carries a stream queues its events while drainers take
// them, and the exchange ends as a drainer finishes: every event is
// written once and in order, the end runs once and after all of them, and
// every byte announced to the channel has arrived.
TEST(RelayState, KeepsEventsInOrderAndEndsOnceWhileDrainersRace) {
  constexpr int kEvents = 24;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Relay relay({"1"}, false, false);
    Announced announced;
    std::mutex mutex;
    std::vector<std::string> log;
    auto write = [&](const std::string& what) {
      std::lock_guard<std::mutex> hold(mutex);
      log.push_back(what);
    };
    const Work end = [&](json::Parser&) { write("end"); };
    std::vector<std::thread> drainers;
    auto drain = [&] {
      json::Parser parser;
      for (;;) {
        Relay::Drained drained = relay.takeEvents();
        if (drained.events.empty()) {
          if (drained.after) drained.after(parser);
          return;
        }
        for (Event& event : drained.events) {
          write(std::string(event.data.view()));
          announced.out.arrived(event.data.size());
        }
      }
    };
    for (int i = 0; i < kEvents; ++i) {
      json::Padded data(std::to_string(i));
      const std::string text(data.view());
      switch (relay.queueEvent(data, {}, i % 5 == 2, announced.out)) {
        case Relay::Queued::first:
          drainers.emplace_back(drain);
          break;
        case Relay::Queued::yes:
          break;
        case Relay::Queued::no:
          write(text);
          break;
      }
    }
    json::Parser parser;
    if (!relay.afterEvents([&] { return end; })) end(parser);
    for (std::thread& t : drainers) t.join();
    ASSERT_EQ(log.size(), kEvents + 1u);
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(log[i], std::to_string(i));
    EXPECT_EQ(log.back(), "end");
    EXPECT_FALSE(announced.out.full().load());
  }
}

}  // namespace
}  // namespace tessaril::relay
