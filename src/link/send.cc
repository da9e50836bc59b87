#include "link/send.h"

#include <utility>
#include <vector>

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

// The lines that go with every request. They change only when the token or
// the MCP session does, so the last set made is kept and shared.
std::shared_ptr<const HeaderLines> headerLines(HeaderCache& cache,
                                               const Addressee& to) {
  if (!to.lastEventID) {
    if (auto lines = cache.find(to.token, to.mcp)) return lines;
  }
  std::vector<std::string> lines;
  lines.reserve(6);
  addHeader(lines, "Authorization", "Bearer " + std::string(to.token));
  addHeader(lines, "Content-Type", "application/json");
  addHeader(lines, "Accept", "application/json, text/event-stream");
  addHeader(lines, "User-Agent", "tessaril-mcp/" TESSARIL_VERSION);
  if (to.mcp && to.mcp->sessionID && fitsHeaderLine(*to.mcp->sessionID)) {
    addHeader(lines, "Mcp-Session-Id", *to.mcp->sessionID);
  }
  if (to.mcp && to.mcp->protocolVersion &&
      fitsHeaderLine(*to.mcp->protocolVersion)) {
    addHeader(lines, "MCP-Protocol-Version", *to.mcp->protocolVersion);
  }
  if (to.lastEventID && fitsHeaderLine(*to.lastEventID)) {
    // Once per broken stream: not worth keeping.
    addHeader(lines, "Last-Event-ID", *to.lastEventID);
    return std::make_shared<const HeaderLines>(std::move(lines));
  }
  auto made = std::make_shared<const HeaderLines>(std::move(lines));
  cache.keep(to.token, to.mcp, made);
  return made;
}

Request build(Session& session, std::string_view method,
              std::shared_ptr<const std::string> body, const Addressee& to,
              std::optional<double> timeout) {
  return Request{std::string(method),
                 std::move(body),
                 to.url,
                 headerLines(session.headerCache(), to),
                 timeout.value_or(kDefaultTimeout),
                 {},
                 nullptr,
                 0};
}

}  // namespace

Reply send(Session& session, std::string_view method,
           std::shared_ptr<const std::string> body, const Addressee& to,
           std::optional<double> timeout, Hooks hooks) {
  Request request = build(session, method, std::move(body), to, timeout);
  request.onEvent = std::move(hooks.onEvent);
  request.cancelled = std::move(hooks.cancelled);
  request.endStream = std::move(hooks.endStream);
  request.within = hooks.within;
  return session.exchange(std::move(request));
}

void sendAsync(Session& session, std::string_view method,
               std::shared_ptr<const std::string> body, const Addressee& to,
               std::optional<double> timeout, Done done, Hooks hooks) {
  Request request = build(session, method, std::move(body), to, timeout);
  request.onEvent = std::move(hooks.onEvent);
  request.cancelled = std::move(hooks.cancelled);
  request.endStream = std::move(hooks.endStream);
  request.within = hooks.within;
  session.start(std::move(request), std::move(done));
}

}  // namespace tessaril::link
