#include "relay/pairing.h"

#include <cstdlib>
#include <string_view>

namespace tessaril::relay {
namespace {

bool isNumber(std::string_view text) {
  return !text.empty() &&
         (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

// The same id: the same text, or the same number written another way (a
// server that parsed 1.0 answers 1).
bool sameID(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!isNumber(a) || !isNumber(b)) return false;
  return std::strtod(std::string(a).c_str(), nullptr) ==
         std::strtod(std::string(b).c_str(), nullptr);
}

// The request that `id` answers and that has no answer yet.
std::optional<std::size_t> owner(const std::vector<std::string>& ids,
                                 const std::vector<bool>& answered,
                                 std::string_view id) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!answered[i] && sameID(ids[i], id)) return i;
  }
  return std::nullopt;
}

}  // namespace

Pairing pair(const std::vector<std::string>& ids, json::Answer& answer) {
  Pairing out;
  if (ids.empty()) {
    out.line = std::move(answer.text);
    return out;
  }
  const std::string_view text = answer.text;
  std::vector<bool> answered(ids.size(), false);
  std::vector<std::string_view> kept;
  std::optional<std::string_view> nullError;  // the error of an id-null answer
  bool whole = true;
  for (const json::Response& r : answer.responses) {
    const std::string_view span = text.substr(r.begin, r.end - r.begin);
    // The server's own messages, and what is no response, pass as they came.
    if (!r.isObject || r.hasMethod) {
      kept.push_back(span);
      continue;
    }
    if (r.id && *r.id != "null") {
      if (const auto i = owner(ids, answered, *r.id)) {
        answered[*i] = true;
        kept.push_back(span);
        continue;
      }
      if (!out.strayID) out.strayID = *r.id;
    } else if (r.hasError && !nullError) {
      nullError = text.substr(r.errorBegin, r.errorEnd - r.errorBegin);
    }
    whole = false;
  }
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (answered[i]) continue;
    whole = false;
    if (!nullError) {
      out.unanswered.push_back(ids[i]);
      continue;
    }
    std::string reply = R"({"jsonrpc":"2.0","id":)";
    reply.append(ids[i]).append(R"(,"error":)").append(*nullError);
    reply.push_back('}');
    replies.push_back(std::move(reply));
  }
  if (whole) {
    out.line = std::move(answer.text);
    return out;
  }
  for (const std::string& reply : replies) kept.push_back(reply);
  if (kept.empty()) return out;
  if (!answer.isBatch && kept.size() == 1) {
    out.line = std::string(kept.front());
    return out;
  }
  out.line.push_back('[');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) out.line.push_back(',');
    out.line.append(kept[i]);
  }
  out.line.push_back(']');
  return out;
}

}  // namespace tessaril::relay
