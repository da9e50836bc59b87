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

// The lines that go with every request. They change only when the token,
// the session or the protocol version does, so the last set made on this
// thread is kept and shared.
std::shared_ptr<const HeaderLines> headerLines(driver::Context& ctx,
                                               const std::string& token) {
  struct Made {
    std::string token, agent;
    std::optional<std::string> sessionID, protocolVersion;
    std::shared_ptr<const HeaderLines> lines;
  };
  thread_local Made last;
  std::unique_lock<std::mutex> hold(ctx.lock);
  if (last.lines && last.token == token && last.agent == ctx.bridgeVersion &&
      last.sessionID == ctx.sessionID &&
      last.protocolVersion == ctx.protocolVersion) {
    return last.lines;
  }
  Made made{token, ctx.bridgeVersion, ctx.sessionID, ctx.protocolVersion, {}};
  hold.unlock();
  std::vector<std::string> lines;
  lines.reserve(6);
  addHeader(lines, "Authorization", "Bearer " + token);
  addHeader(lines, "Content-Type", "application/json");
  addHeader(lines, "Accept", "application/json, text/event-stream");
  addHeader(lines, "User-Agent", "tessaril-mcp/" + made.agent);
  if (made.sessionID && fitsHeaderLine(*made.sessionID)) {
    addHeader(lines, "Mcp-Session-Id", *made.sessionID);
  }
  if (made.protocolVersion && fitsHeaderLine(*made.protocolVersion)) {
    addHeader(lines, "MCP-Protocol-Version", *made.protocolVersion);
  }
  made.lines = std::make_shared<const HeaderLines>(std::move(lines));
  last = std::move(made);
  return last.lines;
}

Request build(driver::Context& ctx, std::string_view method,
              std::optional<std::string> body, const config::Endpoint& to,
              std::optional<double> timeout) {
  return Request{std::string(method), std::move(body), to.url,
                 headerLines(ctx, to.token), timeout.value_or(kDefaultTimeout)};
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
