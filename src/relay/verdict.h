// What a relay does once an exchange has ended: write the answer, answer
// the requests left waiting in the server's place, resume the broken event
// stream, open a new session, or nothing more. Decided here alone, from
// what came back, what is still waiting and what the relay has been
// through; the relay's steps (forward.cc) carry the verdict out. `judge`
// and the two `leftBy` functions are pure: no output, no lock, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoints.h"
#include "json/answer.h"
#include "json/parser.h"
#include "link/send.h"
#include "output/replies.h"
#include "relay/pairing.h"

namespace tessaril::relay {

// What came back from one exchange, as far as a verdict goes.
struct ReplyFacts {
  long status = 0;       // 0: no HTTP answer came
  bool stopped = false;  // ended because nothing more was awaited
  // Its answers came as events, each delivered as it came.
  bool eventStream = false;
  bool timedOut = false;   // no answer came in time
  bool oversized = false;  // the body, or an event, was too large to take
  // Where the stream can be resumed; none when it gave no id that can be
  // sent back.
  std::optional<std::string> lastEventID = std::nullopt;
  std::optional<std::string> problem = std::nullopt;  // why no answer came
  std::string_view body = {};                         // as received
  bool bodyIsJson = false;  // the body reads as an answer
  // The server does not know the session the request carried.
  bool forgotSession = false;
};

// What the relay has been through.
struct History {
  bool initialize = false;  // the message is a single "initialize"
  bool hadSession = false;  // it was posted with a session id
  bool resumed = false;     // its stream was resumed once already
  bool reposted = false;    // it was posted again in a new session
  bool canReopen = false;   // the agent's initialize is known, to reopen with
};

// The bridge's own error reply for each of `ids` (none: only the line on
// standard error), with `message` on standard error once.
struct Failure {
  std::vector<std::string> ids;
  std::string message;
  std::int64_t code = output::kNotRelayed;
};

struct Verdict {
  enum class Step {
    finish,         // nothing more to send; `failure` first, if any
    writeAnswer,    // the body is the answer: write what pairs, then
                    // answer what it leaves waiting (leftByAnswer)
    resumeStream,   // GET the stream again, after `lastEventID`
    reopenSession,  // the server forgot the session: post in a new one
  };
  Step step = Step::finish;
  std::optional<Failure> failure;
  std::optional<std::string> lastEventID;
};

// `to` and `timeout` (seconds) go into the wording.
Verdict judge(const ReplyFacts& reply, const Waiting& waiting,
              const History& history, const config::Endpoint& to,
              double timeout);

// What an answer written leaves: its requests that it did not answer.
std::optional<Failure> leftByAnswer(const Waiting& waiting, long status,
                                    std::string_view token);
// What a new session that could not be opened leaves.
std::optional<Failure> leftByLostSession(const Waiting& waiting,
                                         std::string_view token);

// The facts of `reply`, and its body read as an answer when it may be the
// message's answer (something came, and not as events).
struct ReadReply {
  ReplyFacts facts;
  json::Answer answer;
};
ReadReply readReply(const link::Reply& reply, json::Parser& parser);

}  // namespace tessaril::relay
