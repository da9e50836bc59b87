// The verdict on an ended exchange, from memory: what came back, what is
// still waiting and what the relay has been through, in; what it does
// next, out. No server, no bridge.
#include "relay/verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/messages.h"

namespace tessaril::relay {
namespace {

using Step = Verdict::Step;

// Quoted in the not-answering and late messages.
const std::string kUrl = "http://127.0.0.1:9/mcp";
// Its text appears in bodies and ids so the cases can check it comes out as [token].
const std::string kToken = "sekrit-token-of-the-test";

// Parses kUrl and dereferences the result, so the URL must parse. The last string is the source
// that tokenRefused quotes.
config::Endpoint endpoint() {
  return {*link::Url::parse(kUrl), kToken, "from /data/mcp.json"};
}

// The 2.5 s matches the wait passed to judge below.
const std::string kLate =
    "Tessaril did not answer within 2.5 s at " + kUrl +
    "; the action may still be running. TESSARIL_MCP_TIMEOUT sets a longer "
    "wait, in seconds (up to 900).";
const std::string kStreamEnded =
    "Tessaril's event stream ended without an answer for this request.";
const std::string kTooLarge =
    "Tessaril answered HTTP 200 with more than 256 MiB; tessaril-mcp relays "
    "answers of up to 256 MiB.";

// One input to judge and what it must decide. The defaults describe no failure at all, with
// kNotRelayed as the code.
struct Case {
  std::string name;
  ReplyFacts reply;
  Waiting waiting;
  History history;
  Step step;
  // The failure: the ids answered in the server's place, and what is said
  // (nothing: no failure at all).
  std::vector<std::string> failed = {};
  std::optional<std::string> said = std::nullopt;
  std::int64_t code = output::kNotRelayed;
  // The event id the verdict resumes after; set only for Step::resumeStream.
  std::optional<std::string> resumeAfter = std::nullopt;
};

TEST(Verdict, DecidesWhatARelayDoesOnceItsExchangeHasEnded) {
  // The ids still unanswered, then an id that was answered instead, if any.
  const Waiting one{{"1"}, std::nullopt};
  const Waiting none{};
  // A request that carried a session, with the agent's initialize at hand to open another.
  const History sessionOn{.hadSession = true, .canReopen = true};
  const ReplyFacts json{.status = 200, .body = "{}", .bodyIsJson = true};
  const ReplyFacts stream{.status = 200, .eventStream = true};
  // A stream whose last event carried the id e-7, which a resume starts after.
  ReplyFacts streamWithID = stream;
  streamWithID.lastEventID = "e-7";
  // A 404 with a JSON body that forgot the session; the reopen cases below vary only the history.
  const ReplyFacts forgot{.status = 404,
                          .body = R"({"error":{}})",
                          .bodyIsJson = true,
                          .forgotSession = true};
  // A JSON answer is written, and a stopped exchange finishes quietly. Other failures finish
  // naming the waiting ids. An error status is said even when nothing waits, with no ids. A body
  // that is not JSON is trimmed and quoted with the token concealed, and 401 gets kTokenRefused. A
  // broken stream with an id is resumed once. A forgotten session is reopened once, and only when
  // the request had a session, was not initialize, and canReopen holds.
  const Case cases[] = {
      // JSON answers.
      {"a JSON answer is written", json, one, {}, Step::writeAnswer},
      {"a stopped exchange is over, whatever it brought",
       {.status = 200, .stopped = true},
       one,
       {},
       Step::finish},
      {"silence accepts a message of notifications",
       {.status = 202},
       none,
       {},
       Step::finish},
      {"silence to a request fails it",
       {.status = 202},
       {{"1", "2"}, std::nullopt},
       {},
       Step::finish,
       {"1", "2"},
       "Tessaril answered HTTP 202 with no body."},
      {"an error status without a body is said even with nothing waiting",
       {.status = 500},
       none,
       {},
       Step::finish,
       {},
       "Tessaril answered HTTP 500 with no body."},
      {"a body that is not JSON is quoted, without the token",
       {.status = 502, .body = "  bad gateway for sekrit-token-of-the-test "},
       one,
       {},
       Step::finish,
       {"1"},
       "Tessaril answered HTTP 502: bad gateway for [token]"},
      {"a refused token has a code of its own",
       {.status = 401, .body = "{}", .bodyIsJson = true},
       one,
       {},
       Step::finish,
       {"1"},
       tokenRefused("from /data/mcp.json"),
       output::kTokenRefused},
      {"an answer too large to take",
       {.status = 200, .oversized = true},
       one,
       {},
       Step::finish,
       {"1"},
       kTooLarge},
      // No answer at all.
      {"no answer in time",
       {.timedOut = true},
       one,
       {},
       Step::finish,
       {"1"},
       kLate},
      {"no answer, with the reason",
       {.problem = "Connection refused"},
       none,
       {},
       Step::finish,
       {},
       "Tessaril is not answering at " + kUrl +
           " (Connection refused). Start the browser, and check Settings > "
           "Agents > Run the built-in MCP server."},
      {"no answer, with no reason",
       {},
       one,
       {},
       Step::finish,
       {"1"},
       "Tessaril is not answering at " + kUrl +
           " (no response). Start the browser, and check Settings > Agents "
           "> Run the built-in MCP server."},
      // Event streams: what came was written already.
      {"a stream that answered everything",
       streamWithID,
       none,
       {},
       Step::finish},
      {"a broken stream with an id is resumed after it",
       streamWithID,
       one,
       {},
       Step::resumeStream,
       {},
       std::nullopt,
       output::kNotRelayed,
       "e-7"},
      {"but only once",
       streamWithID,
       one,
       {.resumed = true},
       Step::finish,
       {"1"},
       kStreamEnded},
      {"what the resuming GET brought, when it was no stream",
       json,
       one,
       {.resumed = true},
       Step::finish,
       {"1"},
       kStreamEnded},
      {"a broken stream without an id",
       stream,
       one,
       {},
       Step::finish,
       {"1"},
       kStreamEnded},
      {"a stream that went silent too long",
       {.status = 200, .eventStream = true, .timedOut = true},
       one,
       {},
       Step::finish,
       {"1"},
       kLate},
      {"an event too large is not asked for again",
       {.status = 200,
        .eventStream = true,
        .oversized = true,
        .lastEventID = "e-7"},
       one,
       {},
       Step::finish,
       {"1"},
       kTooLarge},
      {"a stream that answered another id says so, without the token",
       stream,
       {{"1"}, "\"sekrit-token-of-the-test\""},
       {},
       Step::finish,
       {"1"},
       "Tessaril answered HTTP 200 with an answer for id \"[token]\", not "
       "for this request."},
      // A session the server forgot.
      {"a forgotten session is opened anew", forgot, one, sessionOn,
       Step::reopenSession},
      {"once",
       forgot,
       one,
       {.hadSession = true, .reposted = true, .canReopen = true},
       Step::writeAnswer},
      {"only for a request that carried one",
       forgot,
       one,
       {.canReopen = true},
       Step::writeAnswer},
      {"never for an initialize",
       forgot,
       one,
       {.initialize = true, .hadSession = true, .canReopen = true},
       Step::writeAnswer},
      {"nor without the agent's initialize to open it with",
       forgot,
       one,
       {.hadSession = true},
       Step::writeAnswer},
      {"a refusal about something else is the server's answer",
       {.status = 400, .body = R"({"error":{}})", .bodyIsJson = true},
       one,
       sessionOn,
       Step::writeAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2.5 is the wait in seconds that kLate quotes.
    const Verdict v = judge(c.reply, c.waiting, c.history, endpoint(), 2.5);
    EXPECT_EQ(v.step, c.step);
    EXPECT_EQ(v.lastEventID, c.resumeAfter);
    // Fatal here, so *c.said is read only when a failure is both expected and present.
    ASSERT_EQ(v.failure.has_value(), c.said.has_value());
    // With no failure, ids, message and code go unchecked.
    if (!v.failure) continue;
    EXPECT_EQ(v.failure->ids, c.failed);
    EXPECT_EQ(v.failure->message, *c.said);
    EXPECT_EQ(v.failure->code, c.code);
  }
}

TEST(Verdict, AnswersWhatAnAnswerOrALostSessionLeavesWaiting) {
  const std::string lost =
      "Tessaril's MCP session ended (the browser may have restarted), and "
      "tessaril-mcp could not open a new one like it. Start the session "
      "again.";
  struct LeftCase {
    std::string name;
    bool sessionLost;
    Waiting waiting;
    std::optional<std::string> said;
  };
  const LeftCase cases[] = {
      {"nothing left", false, {}, std::nullopt},
      {"nothing left, nor by a lost session", true, {}, std::nullopt},
      {"an answer that left a request out",
       false,
       {{"2"}, std::nullopt},
       "Tessaril answered HTTP 200 without an answer for this request."},
      {"an answer for another id",
       false,
       {{"2"}, "3"},
       "Tessaril answered HTTP 200 with an answer for id 3, not for this "
       "request."},
      {"a session that could not be opened again",
       true,
       {{"2"}, std::nullopt},
       lost},
      {"in which another id was answered",
       true,
       {{"2"}, "3"},
       "Tessaril answered HTTP 404 with an answer for id 3, not for this "
       "request."},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only leftByAnswer takes a status. The lost-session case with another id answered is expected
    // to speak of HTTP 404 instead.
    const auto failure = c.sessionLost ? leftByLostSession(c.waiting, kToken)
                                       : leftByAnswer(c.waiting, 200, kToken);
    ASSERT_EQ(failure.has_value(), c.said.has_value());
    if (!failure) continue;
    // The failure names exactly the ids left unanswered.
    EXPECT_EQ(failure->ids, c.waiting.unanswered);
    EXPECT_EQ(failure->message, *c.said);
  }
}

// What a reply tells: its body read once, and whether the server forgot
// the session.
TEST(Verdict, ReadsTheFactsOfAReply) {
  struct ReadCase {
    std::string name;
    long status;
    std::string body;
    bool eventStream;
    bool bodyIsJson;
    bool forgotSession;
  };
  // A 400 whose JSON error message names the session ID.
  const std::string aboutSession =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,)"
      R"("message":"Bad Request: No valid session ID provided"}})";
  // forgotSession is expected for any 404, and for a 400 whose JSON error message mentions a
  // session in any letter case. It is not expected for a mention only in data, for a stream, or
  // for a body that is not JSON.
  const ReadCase cases[] = {
      {"a JSON answer", 200, R"({"id":1,"result":{}})", false, true, false},
      {"a body that is not JSON", 200, "<html>", false, false, false},
      {"a 404 forgot the session", 404, "", false, false, true},
      {"a 400 whose error is about the session", 400, aboutSession, false, true,
       true},
      {"in any case", 400,
       R"({"id":1,"error":{"code":1,"message":"SESSION gone"}})", false, true,
       true},
      {"a 400 that names a session only in its data", 400,
       R"({"id":1,"error":{"code":1,"message":"bad","data":"sessionName"}})",
       false, true, false},
      {"a 400 stream", 400, "", true, false, false},
      {"a 400 that is not JSON", 400, "session", false, false, false},
  };
  // One parser serves every case.
  json::Parser parser;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    link::Reply reply;
    reply.status = c.status;
    reply.body = json::Padded(c.body);
    reply.eventStream = c.eventStream;
    const ReadReply read = readReply(reply, parser);
    EXPECT_EQ(read.facts.bodyIsJson, c.bodyIsJson);
    // The parsed answer is valid exactly when the body was JSON.
    EXPECT_EQ(read.answer.valid, c.bodyIsJson);
    EXPECT_EQ(read.facts.forgotSession, c.forgotSession);
    // The body reaches the facts as it was read.
    EXPECT_EQ(read.facts.body, c.body);
  }
}

}  // namespace
}  // namespace tessaril::relay
