#include "config/endpoints.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/location.h"
#include "json/object.h"
#include "os/files.h"
#include "text/ascii.h"
#include "text/conceal.h"

namespace tessaril::config {
namespace {

// The browser's files hold a URL and a token. Anything this large is not
// one of them, and reading it whole (a device, a runaway file) for every
// message would exhaust memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

// The last occurrence of a string member, as a JSON reader that keeps the
// last of duplicate keys would give it.
struct Fields {
  std::optional<std::string> url, token, name;
};

std::optional<Fields> readConfig(const std::string& path,
                                 json::Parser& parser) {
  auto bytes = os::readFile(path, kMaxFileSize);
  if (!bytes) return std::nullopt;
  const auto members =
      json::readObject(json::Padded(std::move(*bytes)), parser);
  if (!members) return std::nullopt;
  Fields fields;
  for (const auto& m : *members) {
    if (m.key == "url") fields.url = m.value;
    if (m.key == "token") fields.token = m.value;
    if (m.key == "name") fields.name = m.value;
  }
  return fields;
}

// Where the parts of a URL's text lie that the loopback check reads: the
// authority after the scheme's "://", up to the path, and within it the
// host and port, after any user information. Empty when the scheme is not
// followed by "://": the parser also takes "http:/host", and a "://" later
// in the path must not stand in for the one it skipped.
struct Written {
  std::string_view authority;
  std::string_view hostAndPort;
};

Written written(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon, 3) != "://") {
    return {};
  }
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view hostAndPort = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    hostAndPort.remove_prefix(at + 1);
  }
  return {authority, hostAndPort};
}

// The host as it stands in the text, without user information and port.
std::string_view writtenHost(std::string_view text) {
  std::string_view host = written(text).hostAndPort;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host;
}

// The URL parser rewrites some hosts (127.1, 0x7f.0.0.1, %-escapes) into a
// loopback address. Only a host that stands in the text exactly as the
// parser reports it is taken, so what the user wrote is what is checked.
bool onLoopback(const link::Url& url) {
  const auto scheme = url.scheme();
  if (!scheme || *scheme != "http") return false;
  const auto host = url.host();
  if (!host || (*host != "127.0.0.1" && *host != "localhost")) return false;
  return writtenHost(url.text()) == *host;
}

}  // namespace

std::variant<Endpoint, ConfigProblem> endpoints(const Environment& env,
                                                const std::string& configPath,
                                                json::Parser& parser,
                                                link::UrlCache* urls) {
  // Each file is read only when its contents can change the outcome: with
  // both values in the environment, mcp.json is never needed.
  bool mainRead = false;
  std::optional<Fields> main;
  auto mainFields = [&]() -> const std::optional<Fields>& {
    if (!mainRead) main = readConfig(configPath, parser);
    mainRead = true;
    return main;
  };

  std::optional<std::string> urlText;
  if (auto url = setting(env, "TESSARIL_MCP_URL")) {
    urlText = std::string(*url);
  } else if (mainFields() && main->url) {
    urlText = main->url;
  }

  std::optional<std::string> token;
  std::string tokenSource;
  if (auto fromEnv = setting(env, "TESSARIL_MCP_TOKEN")) {
    token = std::string(*fromEnv);
    tokenSource = "in TESSARIL_MCP_TOKEN";
  } else {
    const std::string bridgePath =
        joinPath(parentPath(configPath), "mcp-bridge.json");
    if (auto bridge = readConfig(bridgePath, parser);
        bridge && bridge->token && !bridge->token->empty()) {
      token = std::move(bridge->token);
      std::string name = bridge->name.value_or("?");
      text::conceal(name, *token);
      tokenSource = "\u201c" + name + "\u201d from " + bridgePath;
    } else if (mainFields() && main->token) {
      token = main->token;
      tokenSource = "from " + configPath;
    }
  }

  if (!urlText || !token || token->empty()) {
    if (!mainFields()) {
      return ConfigProblem{"Cannot read " + configPath +
                           ". Tessaril writes it on first launch; start the "
                           "browser once, or point --config at its mcp.json."};
    }
    return ConfigProblem{configPath + " has no url or token."};
  }

  auto url = urls ? urls->parse(*urlText) : link::Url::parse(*urlText);
  if (!url || !onLoopback(*url)) {
    // Not vetted: any of it may hold the token.
    text::conceal(*urlText, *token);
    return ConfigProblem{"The endpoint " + *urlText +
                         " is not on this Mac (http://127.0.0.1:<port>/mcp). "
                         "The token is not sent anywhere else."};
  }
  if (!text::isVisibleAscii(*token)) {
    return ConfigProblem{
        "The token holds characters that cannot go in a header."};
  }
  return Endpoint{std::move(*url), std::move(*token), std::move(tokenSource)};
}

std::string shownUrl(const Endpoint& endpoint) {
  const std::string_view text = endpoint.url.text();
  const Written parts = written(text);
  if (parts.hostAndPort.empty()) {  // not a URL `endpoints` vetted
    std::string shown(text);
    text::conceal(shown, endpoint.token);
    return shown;
  }
  const auto authority =
      static_cast<std::size_t>(parts.authority.data() - text.data());
  const auto host =
      static_cast<std::size_t>(parts.hostAndPort.data() - text.data());
  const std::size_t path = host + parts.hostAndPort.size();
  std::string userInfo(text.substr(authority, host - authority));
  std::string rest(text.substr(path));
  text::conceal(userInfo, endpoint.token);
  text::conceal(rest, endpoint.token);
  std::string shown(text.substr(0, authority));
  shown.append(userInfo).append(parts.hostAndPort).append(rest);
  return shown;
}

}  // namespace tessaril::config
