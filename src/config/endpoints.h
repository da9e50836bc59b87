// Chooses where the browser's MCP server is and which token to present, from
// the environment, mcp.json and the mcp-bridge.json beside it, and refuses
// any choice that would send the token off this machine's loopback
// interface or that a header cannot carry. Reads both files afresh on every
// call and keeps nothing, so a rotated token takes effect at once.
// Thread-safe: callable from any number of threads at once.
#pragma once

#include <string>
#include <variant>

#include "config/environment.h"
#include "json/parser.h"
#include "link/url.h"

namespace tessaril::config {

struct Endpoint {
  link::Url url;      // http, host 127.0.0.1 or localhost; the very
                      // parse that was vetted is the one connected to
  std::string token;  // never empty; visible ASCII only
  // Follows "the token" in a sentence; a name from mcp-bridge.json in it
  // has the token concealed.
  std::string tokenSource;
};

struct ConfigProblem {
  std::string message;  // a finished sentence for the user
};

// `parser` reads the files; `urls`, when given, spares parsing the URL of
// the last call again. A problem's message quotes what the files hold (a
// URL refused) with the token concealed; paths, which the user gave, are
// quoted as they are.
std::variant<Endpoint, ConfigProblem> endpoints(const Environment& env,
                                                const std::string& configPath,
                                                json::Parser& parser,
                                                link::UrlCache* urls = nullptr);

// The endpoint's URL for a message: as written, with the token concealed
// where a file could have put it (user information, path, query,
// fragment). The scheme, host and port are shown as they are: vetted,
// they are the same few forms for every URL, and tell nothing of a token
// that a short one would make look like them.
std::string shownUrl(const Endpoint& endpoint);

}  // namespace tessaril::config
