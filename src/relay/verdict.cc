#include "relay/verdict.h"

#include <cstdio>
#include <utility>

#include "json/object.h"
#include "relay/messages.h"
#include "text/ascii.h"
#include "text/conceal.h"
#include "text/excerpt.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kExcerptBytes = 300;

using Step = Verdict::Step;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string lateAnswer(const config::Endpoint& to, double timeout) {
  return "Tessaril did not answer within " + seconds(timeout) + " s at " +
         config::shownUrl(to) +
         "; the action may still be running. TESSARIL_MCP_TIMEOUT sets a "
         "longer wait, in seconds (up to 900).";
}

std::string tooLarge(const std::string& status) {
  const std::string limit = std::to_string(link::kMaxAnswerBytes >> 20);
  return "Tessaril answered HTTP " + status + " with more than " + limit +
         " MiB; tessaril-mcp relays answers of up to " + limit + " MiB.";
}

Verdict failed(std::string message, const Waiting& waiting,
               std::int64_t code = output::kNotRelayed) {
  return {Step::finish, Failure{waiting.unanswered, std::move(message), code},
          std::nullopt};
}

// The requests still waiting, each answered with `why`, or, where the
// server answered another id instead, with that. Nothing when none waits.
std::optional<Failure> unanswered(const Waiting& waiting,
                                  const std::string& status, std::string why,
                                  std::string_view token) {
  if (waiting.unanswered.empty()) return std::nullopt;
  if (waiting.strayID) {
    // The id is the server's text, which may echo anything.
    std::string stray = *waiting.strayID;
    text::conceal(stray, token);
    why = "Tessaril answered HTTP " + status + " with an answer for id " +
          stray + ", not for this request.";
  }
  return Failure{waiting.unanswered, std::move(why)};
}

// A 400 whose JSON-RPC error message is about the session, as servers
// made from the SDK's examples answer ("Bad Request: No valid session ID
// provided"). The rest of the error (its data, say, naming a parameter
// "sessionName") says nothing of the session.
bool aboutSession(const json::Answer& answer, json::Parser& parser) {
  if (!answer.valid || answer.responses.size() != 1 ||
      !answer.responses.front().hasError) {
    return false;
  }
  const json::Response& r = answer.responses.front();
  const auto error = json::readObject(
      json::Padded(answer.text.substr(r.errorBegin, r.errorEnd - r.errorBegin)),
      parser);
  if (!error) return false;
  std::optional<std::string> message;  // the last, as readers keep it
  for (const json::Member& member : *error) {
    if (member.key == "message") message = member.value;
  }
  return message &&
         text::lowerAscii(*message).find("session") != std::string::npos;
}

}  // namespace

Verdict judge(const ReplyFacts& reply, const Waiting& waiting,
              const History& history, const config::Endpoint& to,
              double timeout) {
  // What fails answers only the requests still waiting: a cancelled one
  // gets no answer.
  if (reply.stopped) return {};
  const std::string status = std::to_string(reply.status);
  if (reply.eventStream || history.resumed) {
    // Whatever came as events has been delivered; a stream that broke with
    // requests still waiting is resumed once where the server allows it,
    // unless an event was too large, which it would be again.
    if (waiting.unanswered.empty()) return {};
    if (reply.oversized) return failed(tooLarge(status), waiting);
    if (reply.eventStream && reply.lastEventID && !history.resumed) {
      return {Step::resumeStream, std::nullopt, reply.lastEventID};
    }
    return {Step::finish,
            unanswered(waiting, status,
                       reply.timedOut ? lateAnswer(to, timeout)
                                      : "Tessaril's event stream ended "
                                        "without an answer for this request.",
                       to.token),
            std::nullopt};
  }
  if (reply.status == 0 && reply.timedOut) {
    return failed(lateAnswer(to, timeout), waiting);
  }
  if (reply.status == 0) {
    return failed("Tessaril is not answering at " + config::shownUrl(to) +
                      " (" + reply.problem.value_or("no response") +
                      "). Start the browser, and check Settings > Agents > "
                      "Run the built-in MCP server.",
                  waiting);
  }
  // The browser restarted: its new server knows nothing of the session.
  // Only a request that carried one can have had it forgotten, and only
  // the agent's own initialize can open one like it.
  if (reply.forgotSession && history.hadSession && !history.reposted &&
      !history.initialize && history.canReopen) {
    return {Step::reopenSession, std::nullopt, std::nullopt};
  }
  if (reply.status == 401) {
    return failed(tokenRefused(to.tokenSource), waiting, output::kTokenRefused);
  }
  if (reply.oversized) return failed(tooLarge(status), waiting);
  if (reply.body.empty()) {
    // Silence answers a message of notifications and responses alone; a
    // request would wait for ever.
    if (reply.status >= 200 && reply.status <= 299 &&
        waiting.unanswered.empty()) {
      return {};
    }
    return failed("Tessaril answered HTTP " + status + " with no body.",
                  waiting);
  }
  if (!reply.bodyIsJson) {
    return failed("Tessaril answered HTTP " + status + ": " +
                      text::excerpt(reply.body, kExcerptBytes, to.token),
                  waiting);
  }
  return {Step::writeAnswer, std::nullopt, std::nullopt};
}

std::optional<Failure> leftByAnswer(const Waiting& waiting, long status,
                                    std::string_view token) {
  // Nearly always nothing: no wording is made for it.
  if (waiting.unanswered.empty()) return std::nullopt;
  const std::string code = std::to_string(status);
  return unanswered(
      waiting, code,
      "Tessaril answered HTTP " + code + " without an answer for this request.",
      token);
}

std::optional<Failure> leftByLostSession(const Waiting& waiting,
                                         std::string_view token) {
  return unanswered(
      waiting, "404",
      "Tessaril's MCP session ended (the browser may have restarted), and "
      "tessaril-mcp could not open a new one like it. Start the session "
      "again.",
      token);
}

ReadReply readReply(const link::Reply& reply, json::Parser& parser) {
  ReadReply read;
  ReplyFacts& facts = read.facts;
  facts.status = reply.status;
  facts.stopped = reply.stopped;
  facts.eventStream = reply.eventStream;
  facts.timedOut = reply.timedOut;
  facts.oversized = reply.oversized;
  facts.lastEventID = reply.lastEventID;
  facts.problem = reply.problem;
  facts.body = reply.body.view();
  if (!reply.stopped && !reply.eventStream && reply.status != 0 &&
      !reply.body.empty()) {
    read.answer = json::readAnswer(reply.body, parser);
    facts.bodyIsJson = read.answer.valid;
  }
  // 404, as MCP says, or a 400 about the session.
  facts.forgotSession =
      reply.status == 404 ||
      (reply.status == 400 && aboutSession(read.answer, parser));
  return read;
}

}  // namespace tessaril::relay
