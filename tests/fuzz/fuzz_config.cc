// Fuzzes the choice of endpoint and token from the browser's files: the
// input up to its first NUL byte becomes mcp.json, the rest (when there is a
// NUL) mcp-bridge.json beside it; the environment is empty. The outcome must
// be the one the DOM parser's reading of both files calls for, and an
// endpoint must never carry a token a header cannot hold or point anywhere
// but plain HTTP on the loopback interface.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/endpoints.h"
#include "oracle.h"
#include "text/conceal.h"

namespace {

// Kept from input to input, as an event loop keeps its own: what one
// document leaves in it must not change how the next reads.
tessaril::json::Parser& parser() {
  static tessaril::json::Parser kept;
  return kept;
}

namespace dom = simdjson::dom;
using tessaril::fuzz::fail;

// One folder per process, made on first use and removed at exit.
class Folder {
 public:
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/tessaril-fuzz-config-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    config_ = path_ + "/mcp.json";
    bridge_ = path_ + "/mcp-bridge.json";
  }
  ~Folder() {
    unlink(config_.c_str());
    unlink(bridge_.c_str());
    rmdir(path_.c_str());
  }
  const std::string& config() const { return config_; }
  const std::string& bridge() const { return bridge_; }

 private:
  std::string path_, config_, bridge_;
};

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  close(fd);
}

// The last occurrence of each member the bridge reads; a member that is not
// a string counts as missing, as it does for the bridge.
struct Fields {
  bool read = false;  // one JSON object
  std::optional<std::string_view> url, token, name;
};

Fields fields(tessaril::fuzz::Oracle& oracle, int slot,
              std::string_view bytes) {
  Fields f;
  dom::object object;
  if (!oracle.parse(slot, bytes) ||
      oracle.root(slot).get_object().get(object)) {
    return f;
  }
  f.read = true;
  for (auto member : object) {
    std::optional<std::string_view>* field = member.key == "url"     ? &f.url
                                             : member.key == "token" ? &f.token
                                             : member.key == "name"  ? &f.name
                                                                     : nullptr;
    if (!field) continue;
    std::string_view value;
    *field = member.value.get_string().get(value)
                 ? std::nullopt
                 : std::optional<std::string_view>(value);
  }
  return f;
}

bool isVisibleAscii(std::string_view token) {
  for (const char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Read from the text alone, without the URL parser the bridge relies on:
// http, and a host of 127.0.0.1 or localhost between "//" and the path,
// after any user information and before any port.
bool looksLoopback(std::string_view url) {
  if (lower(url.substr(0, 7)) != "http://") return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos &&
      authority.find_first_not_of("0123456789", colon + 1) ==
          std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  const std::string host = lower(authority);
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static tessaril::fuzz::Oracle oracle;
  static const Folder folder;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view main = input.substr(0, nul);
  writeFile(folder.config(), main);
  std::optional<std::string_view> bridge;
  if (nul == std::string_view::npos) {
    unlink(folder.bridge().c_str());
  } else {
    bridge = input.substr(nul + 1);
    writeFile(folder.bridge(), *bridge);
  }

  const auto outcome =
      tessaril::config::endpoints({}, folder.config(), parser());

  const Fields fromMain = fields(oracle, 0, main);
  const Fields fromBridge = bridge ? fields(oracle, 1, *bridge) : Fields{};
  std::optional<std::string_view> token;
  std::string source;
  if (fromBridge.token && !fromBridge.token->empty()) {
    token = fromBridge.token;
    source = "\u201c" + std::string(fromBridge.name.value_or("?")) +
             "\u201d from " + folder.bridge();
  } else {
    token = fromMain.token;
    source = "from " + folder.config();
  }

  if (const auto* problem =
          std::get_if<tessaril::config::ConfigProblem>(&outcome)) {
    const std::string& said = problem->message;
    std::string want;
    if (!fromMain.url || !token || token->empty()) {
      want = fromMain.read
                 ? folder.config() + " has no url or token."
                 : "Cannot read " + folder.config() +
                       ". Tessaril writes it on first launch; start the "
                       "browser once, or point --config at its mcp.json.";
    } else if (said.rfind("The endpoint ", 0) == 0) {
      // A refused URL may hold the token itself: it is shown concealed.
      std::string shown(*fromMain.url);
      tessaril::text::conceal(shown, *token);
      want = "The endpoint " + shown +
             " is not on this Mac (http://127.0.0.1:<port>/mcp). The token "
             "is not sent anywhere else.";
    } else if (!isVisibleAscii(*token)) {
      want = "The token holds characters that cannot go in a header.";
    }
    if (said != want) fail("unexpected problem", said);
    return 0;
  }

  const auto& endpoint = std::get<tessaril::config::Endpoint>(outcome);
  if (endpoint.token.empty() || !isVisibleAscii(endpoint.token)) {
    fail("token a header cannot hold", endpoint.token);
  }
  if (endpoint.url.scheme() != "http" ||
      (endpoint.url.host() != "127.0.0.1" &&
       endpoint.url.host() != "localhost") ||
      !looksLoopback(endpoint.url.text())) {
    fail("endpoint off the loopback interface", endpoint.url.text());
  }
  if (!fromMain.url || endpoint.url.text() != *fromMain.url || !token ||
      endpoint.token != *token || endpoint.tokenSource != source) {
    fail("endpoint differs from the DOM reading", input);
  }
  return 0;
}
