#include "output/replies.h"

#include "output/channels.h"

namespace tessaril::output {

std::string failure(std::string_view id, std::int64_t code,
                    std::string_view message) {
  std::string reply;
  reply.reserve(64 + id.size() + message.size());
  reply.append(R"({"jsonrpc":"2.0","id":)");
  reply.append(id);
  reply.append(R"(,"error":{"code":)");
  reply.append(std::to_string(code));
  reply.append(R"(,"message":)");
  json::appendString(reply, message);
  reply.append("}}");
  return reply;
}

std::vector<std::string> requestIDs(const json::Message& message) {
  std::vector<std::string> ids;
  for (const auto& entry : message.entries) {
    if (entry.isObject && entry.hasMethod && entry.id && *entry.id != "null") {
      ids.push_back(*entry.id);
    }
  }
  return ids;
}

void fail(driver::Context& ctx, std::int64_t code, std::string_view message,
          const std::vector<std::string>& ids) {
  log(ctx, message);
  for (const auto& id : ids) writeLine(ctx, failure(id, code, message));
}

}  // namespace tessaril::output
