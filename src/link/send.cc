#include "link/send.h"

#include <utility>
#include <vector>

#include "text/ascii.h"

namespace tessaril::link {
namespace {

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
  if (to.mcp && to.mcp->sessionID && text::fitsHeaderLine(*to.mcp->sessionID)) {
    addHeader(lines, "Mcp-Session-Id", *to.mcp->sessionID);
  }
  if (to.mcp && to.mcp->protocolVersion &&
      text::fitsHeaderLine(*to.mcp->protocolVersion)) {
    addHeader(lines, "MCP-Protocol-Version", *to.mcp->protocolVersion);
  }
  if (to.lastEventID && text::fitsHeaderLine(*to.lastEventID)) {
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
  request.stop = std::move(hooks.stop);
  request.endStream = std::move(hooks.endStream);
  request.within = hooks.within;
  return session.exchange(std::move(request));
}

void sendAsync(Session& session, std::string_view method,
               std::shared_ptr<const std::string> body, const Addressee& to,
               std::optional<double> timeout, Done done, Hooks hooks) {
  Request request = build(session, method, std::move(body), to, timeout);
  request.onEvent = std::move(hooks.onEvent);
  request.stop = std::move(hooks.stop);
  request.endStream = std::move(hooks.endStream);
  request.within = hooks.within;
  session.start(std::move(request), std::move(done));
}

}  // namespace tessaril::link
