#include "link/send.h"

#include <mutex>
#include <utility>

#include "driver/context.h"

namespace tessaril::link {
namespace {

// A value learnt from an answer goes back into a header line only when it
// cannot end that line early or smuggle in another one.
bool fitsHeaderLine(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// "Name: value"; the HTTP client drops a field written with an empty value,
// and sends "Name;" as the field with nothing after the colon.
void addHeader(std::vector<std::string>& headers, std::string_view name,
               std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ").append(value);
  }
  headers.push_back(std::move(line));
}

Request build(driver::Context& ctx, std::string_view method,
              std::optional<std::string> body, const config::Endpoint& to,
              std::optional<double> timeout) {
  Request r{std::string(method),
            std::move(body),
            to.url,
            {},
            timeout.value_or(kDefaultTimeout)};
  r.headers.reserve(6);
  addHeader(r.headers, "Authorization", "Bearer " + to.token);
  addHeader(r.headers, "Content-Type", "application/json");
  addHeader(r.headers, "Accept", "application/json, text/event-stream");
  addHeader(r.headers, "User-Agent",
            std::string("tessaril-mcp/") + ctx.bridgeVersion);
  std::lock_guard<std::mutex> hold(ctx.lock);
  if (ctx.sessionID && fitsHeaderLine(*ctx.sessionID)) {
    addHeader(r.headers, "Mcp-Session-Id", *ctx.sessionID);
  }
  if (ctx.protocolVersion && fitsHeaderLine(*ctx.protocolVersion)) {
    addHeader(r.headers, "MCP-Protocol-Version", *ctx.protocolVersion);
  }
  return r;
}

}  // namespace

Reply send(driver::Context& ctx, std::string_view method,
           std::optional<std::string> body, const config::Endpoint& to,
           std::optional<double> timeout) {
  return ctx.session.exchange(build(ctx, method, std::move(body), to, timeout));
}

void sendAsync(driver::Context& ctx, std::string_view method,
               std::optional<std::string> body, const config::Endpoint& to,
               std::optional<double> timeout,
               std::function<void(Reply&&)> done) {
  ctx.session.start(build(ctx, method, std::move(body), to, timeout),
                    std::move(done));
}

}  // namespace tessaril::link
