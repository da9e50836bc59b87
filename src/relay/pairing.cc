/*
 * Tracks which request ids of one message have been answered and filters each answer: responses
 * that pair are kept, the server's own messages pass, and an error with id null becomes a reply
 * for each request still waiting. Each slot of answered_ is marked once, by a pairing answer, a
 * cancellation or such an error, and each mark lowers waiting_ by one. With no ids, take hands the
 * answer to unpaired, which splits off everything that answers.
 */
#include "relay/pairing.h"

#include <cstdlib>
#include <string_view>

#include "relay/messages.h"
#include "text/conceal.h"
#include "text/excerpt.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kExcerptBytes = 300;

bool isNumber(std::string_view text) {
  // A JSON number begins with a minus or a digit; string ids start with a quote, so they match
  // only as identical text.
  return !text.empty() &&
         (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

// The same id: the same text, or the same number written another way (a
// server that parsed 1.0 answers 1).
bool sameID(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!isNumber(a) || !isNumber(b)) return false;
  // Compared as doubles, so "1.0" and "1" both parse to 1.0 and match.
  return std::strtod(std::string(a).c_str(), nullptr) ==
         std::strtod(std::string(b).c_str(), nullptr);
}

// `parts` as one array, or one line each.
std::string joined(const std::vector<std::string_view>& parts, bool asArray) {
  std::string line;
  if (asArray) line.push_back('[');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) line.push_back(asArray ? ',' : '\n');
    line.append(parts[i]);
  }
  if (asArray) line.push_back(']');
  return line;
}

}  // namespace

Pairing::Pairing(std::vector<std::string> ids, bool batch)
    : ids_(std::move(ids)),
      batch_(batch),
      answered_(ids_.size(), false),
      waiting_(ids_.size()) {}

void Pairing::drop(const std::string& id) {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    // Marks the first unanswered slot with exactly this text. The id is kept in cancelled_ so that
    // a late answer for it does not become strayID_.
    if (!answered_[i] && ids_[i] == id) {
      answered_[i] = true;
      --waiting_;
      cancelled_.push_back(id);
      return;
    }
  }
}

bool Pairing::answered(const std::string& id) const {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (answered_[i] && ids_[i] == id) return true;
  }
  return false;
}

Waiting Pairing::waiting() const {
  Waiting out;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!answered_[i]) out.unanswered.push_back(ids_[i]);
  }
  out.strayID = strayID_;
  return out;
}

Taken Pairing::unpaired(json::Answer& answer) const {
  Taken taken;
  std::vector<std::string_view> kept;
  const std::string_view text = answer.text;
  for (const json::Response& r : answer.responses) {
    const std::string_view span = text.substr(r.begin, r.end - r.begin);
    // What answers something: an id, or an error (whose id was lost).
    if (r.isObject && !r.hasMethod && (r.id || r.hasError)) {
      taken.strays.push_back(span);
    } else {
      kept.push_back(span);
    }
  }
  // With no strays the text goes through untouched; with only strays line stays empty and nothing
  // is written.
  if (taken.strays.empty()) {
    taken.line = std::move(answer.text);
  } else if (!kept.empty()) {
    taken.line = joined(kept, answer.isBatch);
  }
  return taken;
}

Taken Pairing::take(json::Answer& answer) {
  if (ids_.empty()) return unpaired(answer);
  const std::string_view text = answer.text;
  std::vector<std::string_view> kept;
  std::optional<std::string_view> nullError;  // of an answer with id null
  for (const json::Response& r : answer.responses) {
    const std::string_view span = text.substr(r.begin, r.end - r.begin);
    if (!r.isObject || r.hasMethod) {
      kept.push_back(span);
      continue;
    }
    // A null id never pairs; if it carries an error, that error stands for every request still
    // waiting.
    if (r.id && *r.id != "null") {
      bool paired = false;
      for (std::size_t i = 0; i < ids_.size() && !paired; ++i) {
        if (!answered_[i] && sameID(ids_[i], *r.id)) {
          answered_[i] = paired = true;
          --waiting_;
        }
      }
      if (paired) {
        kept.push_back(span);
        continue;
      }
      bool cancelled = false;
      for (const std::string& id : cancelled_) cancelled |= sameID(id, *r.id);
      // Only the first unexplained id is kept. An unpaired span is left out of kept, which is how
      // second answers and answers for other ids are dropped.
      if (!strayID_ && !cancelled) strayID_ = *r.id;
    } else if (r.hasError && !nullError) {
      nullError = text.substr(r.errorBegin, r.errorEnd - r.errorBegin);
    }
  }
  // A batch answer goes back as a batch only to a batch.
  const bool asLines = answer.isBatch && !batch_;
  // Every response kept as it came: the text goes out as it is.
  const bool whole = !answer.responses.empty() &&
                     kept.size() == answer.responses.size() && !nullError &&
                     !asLines;
  std::vector<std::string> replies;
  // Example: ids 1 and 2 waiting and an error with id null give {"jsonrpc":"2.0","id":1,"error":…}
  // and the same for 2, both slots marked.
  if (nullError) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (answered_[i]) continue;
      answered_[i] = true;
      --waiting_;
      std::string reply = R"({"jsonrpc":"2.0","id":)";
      reply.append(ids_[i]).append(R"(,"error":)").append(*nullError);
      reply.push_back('}');
      replies.push_back(std::move(reply));
    }
  }
  if (whole) return {std::move(answer.text), {}};
  for (const std::string& reply : replies) kept.push_back(reply);
  if (kept.empty()) return {};
  // Anything else is joined as an array, unless a batch answered a plain message, when it becomes
  // lines.
  if (!answer.isBatch && kept.size() == 1) {
    return {std::string(kept.front()), {}};
  }
  return {joined(kept, !asLines), {}};
}

void writeTaken(output::Channels& channels, Taken& taken,
                std::string_view token, bool mayWait) {
  if (!taken.line.empty()) {
    text::concealInJson(taken.line, token);
    output::writeLine(channels, taken.line, mayWait);
  }
  for (const std::string_view stray : taken.strays) {
    output::log(channels,
                unpairedAnswer(text::excerpt(stray, kExcerptBytes, token)));
  }
}

}  // namespace tessaril::relay
