/*
 * Builds JSON-RPC error replies as single compact lines. failure splices the id in verbatim and
 * escapes the message; fail logs once, then writes one reply per id.
 */
#include "output/replies.h"

#include "json/escape.h"

namespace tessaril::output {

std::string failure(std::string_view id, std::int64_t code,
                    std::string_view message) {
  std::string reply;
  reply.reserve(64 + id.size() + message.size());
  reply.append(R"({"jsonrpc":"2.0","id":)");
  // Appended unescaped, so `id` must already be valid JSON text.
  reply.append(id);
  reply.append(R"(,"error":{"code":)");
  reply.append(std::to_string(code));
  reply.append(R"(,"message":)");
  json::appendString(reply, message);
  reply.append("}}");
  return reply;
}

void fail(Channels& channels, std::int64_t code, std::string_view message,
          const std::vector<std::string>& ids) {
  log(channels, message);
  // An empty `ids` logs the message but writes no reply.
  for (const auto& id : ids) writeLine(channels, failure(id, code, message));
}

}  // namespace tessaril::output
