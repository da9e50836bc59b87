// Pairing answers with the requests of a message, from memory: what of
// each answer goes to the agent, what is dropped as a stray, and when
// nothing more is awaited.
#include "relay/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaril::relay {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> ids;  // of the message's requests
  bool batch;                    // the message was a batch
  std::string answer;
  std::string line;  // to the agent, lines joined by line feeds
  std::vector<std::string> strays;
  bool settled;
};

// Each row builds a fresh Pairing, so settled() reflects only that row's single take.
TEST(Pairing, TakesWhatPairsAndDropsStrays) {
  const std::string one = R"({"id":1,"result":{}})";
  const std::string two = R"({"id":2,"result":{}})";
  // A message without an id is the server's own notification, which pairs with nothing yet never
  // counts as a stray.
  const std::string note = R"({"method":"n"})";
  // In the null-id error row the error is copied once per awaited id, with "jsonrpc":"2.0" and
  // that id added, and the copies are wrapped as a batch because the message was one. In the mixed
  // batch without requests, the notes stay a batch; the answer, the null-id error and the id-less
  // error go to strays in the order they appear. An answer for an unknown id while request 1 is
  // awaited yields no line and no stray.
  const Case cases[] = {
      {"an answer that pairs passes as it came",
       {"1"},
       false,
       one,
       one,
       {},
       true},
      {"an id written another way pairs",
       {"1"},
       false,
       R"({"id":1.0,"result":{}})",
       R"({"id":1.0,"result":{}})",
       {},
       true},
      {"an answer for another id is dropped", {"1"}, false, two, "", {}, false},
      {"the server's notification passes", {"1"}, false, note, note, {}, false},
      {"a batch answer to one request gives its object",
       {"1"},
       false,
       "[" + one + "]",
       one,
       {},
       true},
      {"and the server's messages in it, one line each",
       {"1"},
       false,
       "[" + note + "," + one + "]",
       note + "\n" + one,
       {},
       true},
      {"a batch answer to a batch stays one",
       {"1", "2"},
       true,
       "[" + two + "," + one + "]",
       "[" + two + "," + one + "]",
       {},
       true},
      {"an error with id null answers each request",
       {"1", "2"},
       true,
       R"({"id":null,"error":{"code":1}})",
       R"([{"jsonrpc":"2.0","id":1,"error":{"code":1}},)"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":1}}])",
       {},
       true},
      {"without requests, an answer is a stray",
       {},
       false,
       one,
       "",
       {one},
       false},
      {"without requests, only the server's messages pass",
       {},
       false,
       "[" + note + "," + one + R"(,{"id":null,"error":{}},{"error":{}},)" +
           note + "]",
       "[" + note + "," + note + "]",
       {one, R"({"id":null,"error":{}})", R"({"error":{}})"},
       false},
      {"without requests, what answers nothing passes",
       {},
       false,
       R"({"ok":1})",
       R"({"ok":1})",
       {},
       false},
      {"without requests, an empty batch passes",
       {},
       false,
       "[]",
       "[]",
       {},
       false},
  };
  // One parser serves every row; each answer is read into its own Answer.
  json::Parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing pairing(c.ids, c.batch);
    json::Answer answer = json::readAnswer(json::Padded(c.answer), parser);
    // A row whose answer does not parse stops here, before take runs.
    ASSERT_TRUE(answer.valid);
    const Taken taken = pairing.take(answer);
    EXPECT_EQ(taken.line, c.line);
    // The strays are copied into a vector of strings so that they compare directly with the row.
    EXPECT_EQ(
        std::vector<std::string>(taken.strays.begin(), taken.strays.end()),
        c.strays);
    EXPECT_EQ(pairing.settled(), c.settled);
  }
}

TEST(Pairing, IsSettledOnceEveryRequestIsAnsweredOrCancelled) {
  json::Parser parser;
  // The message is a batch with requests 1 and 2.
  Pairing pairing({"1", "2"}, true);
  // Cancelling 2 alone does not settle the pairing, because 1 is still awaited.
  pairing.drop("2");
  EXPECT_FALSE(pairing.settled());
  json::Answer one =
      json::readAnswer(json::Padded(R"({"id":1,"result":{}})"), parser);
  EXPECT_EQ(pairing.take(one).line, R"({"id":1,"result":{}})");
  EXPECT_TRUE(pairing.settled());
  // A late answer for the cancelled request is no stray.
  json::Answer two =
      json::readAnswer(json::Padded(R"({"id":2,"result":{}})"), parser);
  // The late answer yields no line for the agent.
  EXPECT_EQ(pairing.take(two).line, "");
  EXPECT_FALSE(pairing.strayID());
}

}  // namespace
}  // namespace tessaril::relay
