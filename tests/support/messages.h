// What the bridge tells the user, spelled out once for every test that
// expects it: a product text that changes by accident then fails here,
// rather than in one of several copies that drift apart. Each is a
// template; fill() puts in the parts that vary, named in braces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tessaril::test {

// {url}: the endpoint; {reason}: why the exchange failed.
inline constexpr std::string_view kNotAnswering =
    "Tessaril is not answering at {url} ({reason}). Start the browser, and "
    "check Settings > Agents > Run the built-in MCP server.";
// {source}: "from <path>", or "in TESSARIL_MCP_TOKEN".
inline constexpr std::string_view kTokenRefused =
    "Tessaril refused the token {source}: it was revoked or rotated, it "
    "belongs to another copy of the browser, or the default token is switched "
    "off. Tabs > Connect an Agent\u2026 in Tessaril shows the tokens.";
inline constexpr std::string_view kCannotRead =
    "Cannot read {path}. Tessaril writes it on first launch; start the "
    "browser once, or point --config at its mcp.json.";
inline constexpr std::string_view kNotOnThisMac =
    "The endpoint {url} is not on this Mac (http://127.0.0.1:<port>/mcp). The "
    "token is not sent anywhere else.";
inline constexpr std::string_view kParseError =
    "Parse error: tessaril-mcp reads one JSON-RPC message per line.";
inline constexpr std::string_view kNoBody =
    "Tessaril answered HTTP {status} with no body.";
// {excerpt}: the start of the answer's body, trimmed.
inline constexpr std::string_view kAnswered =
    "Tessaril answered HTTP {status}: {excerpt}";
// {id}: the id the server answered instead.
inline constexpr std::string_view kStrayAnswer =
    "Tessaril answered HTTP {status} with an answer for id {id}, not for this "
    "request.";
inline constexpr std::string_view kNoAnswer =
    "Tessaril answered HTTP {status} without an answer for this request.";
// {answer}: the start of the answer dropped.
inline constexpr std::string_view kUnpairedAnswer =
    "Tessaril sent an answer that no request is waiting for; tessaril-mcp "
    "dropped it: {answer}";
inline constexpr std::string_view kTooLarge =
    "Tessaril answered HTTP 200 with more than 256 MiB; tessaril-mcp relays "
    "answers of up to 256 MiB.";

using Placeholders =
    std::initializer_list<std::pair<std::string_view, std::string_view>>;

// `text` with every "{name}" replaced by its value, name by name in the
// order given.
inline std::string fill(std::string_view text, Placeholders values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string key = "{" + std::string(name) + "}";
    for (auto at = out.find(key); at != std::string::npos;
         at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

// A message as the bridge writes it to standard error.
inline std::string logged(std::string_view message) {
  return "tessaril-mcp: " + std::string(message) + "\n";
}

}  // namespace tessaril::test
