#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/endpoints.h"
#include "config/location.h"
#include "config/timeout.h"
#include "support/child.h"

namespace tessaril::config {
namespace {

std::variant<Endpoint, ConfigProblem> endpoints(const Environment& env,
                                                const std::string& path) {
  json::Parser parser;
  return config::endpoints(env, path, parser);
}

TEST(DefaultConfigPath, FollowsTheEnvironment) {
  struct Case {
    Environment env;
    std::string path;
  };
  const std::vector<Case> cases = {
    {{{"TESSARIL_MCP_CONFIG", "/c/m.json"}, {"TESSARIL_DATA_DIR", "/data"}},
     "/c/m.json"},
    {{{"TESSARIL_MCP_CONFIG", ""}, {"TESSARIL_DATA_DIR", "/data"}},
     "/data/mcp.json"},
    {{{"TESSARIL_DATA_DIR", "/data/"}}, "/data/mcp.json"},
    {{{"TESSARIL_DATA_DIR", "/"}}, "/mcp.json"},
    {{{"TESSARIL_DATA_DIR", "~/d"}}, "~/d/mcp.json"},
    {{{"TESSARIL_DATA_DIR", " "}}, " /mcp.json"},
    {{{"TESSARIL_MCP_CONFIG", "conf/mcp.json"}}, "conf/mcp.json"},
#if !defined(__APPLE__)
    {{{"HOME", "/home/u"}}, "/home/u/.local/share/Tessaril/mcp.json"},
    {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}},
     "/xdg/Tessaril/mcp.json"},
    {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}},
     "/home/u/.local/share/Tessaril/mcp.json"},
#else
    {{{"HOME", "/Users/u"}},
     "/Users/u/Library/Application Support/Tessaril/mcp.json"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(defaultConfigPath(c.env), c.path);
  }
}

TEST(DefaultConfigPath, WithoutHomeAsksTheAccount) {
  // HOME missing falls back to the account's home folder, or, for an
  // account without one, to a path under /dev/null that cannot be read.
  const passwd* account = getpwuid(getuid());
  std::string home = account != nullptr && account->pw_dir != nullptr &&
                             account->pw_dir[0] != 0
                         ? account->pw_dir
                         : "/dev/null";
  if (home.ends_with('/')) home.pop_back();  // "/" is joined with one slash.
#if defined(__APPLE__)
  const std::string folder = "/Library/Application Support";
#else
  const std::string folder = "/.local/share";
#endif
  EXPECT_EQ(defaultConfigPath({}), home + folder + "/Tessaril/mcp.json");
}

TEST(ParentPath, KeepsTheFolderAsText) {
  EXPECT_EQ(parentPath("/a/b/custom.json"), "/a/b");
  EXPECT_EQ(parentPath("/mcp.json"), "/");
  EXPECT_EQ(parentPath("mcp.json"), "");
  EXPECT_EQ(parentPath("d/mcp.json"), "d");
  EXPECT_EQ(parentPath("/a/b/"), "/a");
  EXPECT_EQ(joinPath("", "mcp-bridge.json"), "mcp-bridge.json");
  EXPECT_EQ(joinPath("/", "mcp-bridge.json"), "/mcp-bridge.json");
}

constexpr const char* kCannotRead =
    ". Tessaril writes it on first launch; start the browser once, or point "
    "--config at its mcp.json.";
constexpr const char* kNotHere =
    " is not on this Mac (http://127.0.0.1:<port>/mcp). The token is not sent "
    "anywhere else.";

struct Case {
  const char* name;
  Environment env;
  std::optional<std::string> mcp;     // mcp.json; nothing: no file
  std::optional<std::string> bridge;  // mcp-bridge.json
  // Either the endpoint's fields ({path} and {bridge} stand for the files'
  // paths) or the problem's message.
  std::string url, token, source, problem;
};

std::string expand(std::string text, const std::string& path,
                   const std::string& bridge) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"{path}", path},
                          {"{bridge}", bridge}}) {
    for (auto at = text.find(from); at != std::string::npos;
         at = text.find(from)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST(Endpoints, ChoosesAndVetsUrlAndToken) {
  const Environment envBoth = {{"TESSARIL_MCP_URL", "http://127.0.0.1:9/mcp"},
                               {"TESSARIL_MCP_TOKEN", "envtok"}};
  const std::string good =
      R"({"url":"http://localhost:4000/mcp","token":"t1"})";
  const std::vector<Case> cases = {
      {"environment alone", envBoth, std::nullopt, std::nullopt,
       "http://127.0.0.1:9/mcp", "envtok", "in TESSARIL_MCP_TOKEN", ""},
      {"environment wins over files", envBoth, good,
       R"({"token":"b","name":"n"})", "http://127.0.0.1:9/mcp", "envtok",
       "in TESSARIL_MCP_TOKEN", ""},
      {"token alone, no file",
       {{"TESSARIL_MCP_TOKEN", "x"}},
       std::nullopt,
       std::nullopt,
       "",
       "",
       "",
       std::string("Cannot read {path}") + kCannotRead},
      {"mcp.json",
       {},
       good,
       std::nullopt,
       "http://localhost:4000/mcp",
       "t1",
       "from {path}",
       ""},
      {"empty URL variable counts as unset",
       {{"TESSARIL_MCP_URL", ""}},
       good,
       std::nullopt,
       "http://localhost:4000/mcp",
       "t1",
       "from {path}",
       ""},
      {"named token wins",
       {},
       good,
       R"({"token":"b1","name":"Claude"})",
       "http://localhost:4000/mcp",
       "b1",
       "\u201c"
       "Claude\u201d from {bridge}",
       ""},
      {"named token without name",
       {},
       good,
       R"({"token":"b1","name":7})",
       "http://localhost:4000/mcp",
       "b1",
       "\u201c?\u201d from {bridge}",
       ""},
      {"empty name stays empty",
       {},
       good,
       R"({"token":"b1","name":""})",
       "http://localhost:4000/mcp",
       "b1",
       "\u201c\u201d from {bridge}",
       ""},
      {"empty named token is skipped",
       {},
       good,
       R"({"token":"","name":"n"})",
       "http://localhost:4000/mcp",
       "t1",
       "from {path}",
       ""},
      {"broken bridge file is skipped",
       {},
       good,
       R"({"token":)",
       "http://localhost:4000/mcp",
       "t1",
       "from {path}",
       ""},
      {"bridge never gives the URL",
       {},
       R"({"token":"t"})",
       R"({"url":"http://127.0.0.1/","token":"b"})",
       "",
       "",
       "",
       "{path} has no url or token."},
      {"empty object",
       {},
       "{}",
       std::nullopt,
       "",
       "",
       "",
       "{path} has no url or token."},
      {"empty token",
       {},
       R"({"url":"http://127.0.0.1/","token":""})",
       std::nullopt,
       "",
       "",
       "",
       "{path} has no url or token."},
      {"token not a string",
       {},
       R"({"url":"http://127.0.0.1/","token":5})",
       std::nullopt,
       "",
       "",
       "",
       "{path} has no url or token."},
      {"array",
       {},
       "[]",
       std::nullopt,
       "",
       "",
       "",
       std::string("Cannot read {path}") + kCannotRead},
      {"empty file",
       {},
       "",
       std::nullopt,
       "",
       "",
       "",
       std::string("Cannot read {path}") + kCannotRead},
      {"half-written file",
       {},
       R"({"url":"http://127.0.0.1/","tok)",
       std::nullopt,
       "",
       "",
       "",
       std::string("Cannot read {path}") + kCannotRead},
      {"empty URL",
       {},
       R"({"url":"","token":"t"})",
       std::nullopt,
       "",
       "",
       "",
       std::string("The endpoint ") + kNotHere},
      {"URL and token both bad: the URL decides",
       {},
       R"({"url":"https://127.0.0.1/","token":"a b"})",
       std::nullopt,
       "",
       "",
       "",
       std::string("The endpoint https://127.0.0.1/") + kNotHere},
      {"token with a blank",
       {},
       R"({"url":"http://127.0.0.1/","token":"a b"})",
       std::nullopt,
       "",
       "",
       "",
       "The token holds characters that cannot go in a header."},
      {"token with a line break",
       {},
       R"({"url":"http://127.0.0.1/","token":"a\nb"})",
       std::nullopt,
       "",
       "",
       "",
       "The token holds characters that cannot go in a header."},
      {"token with a non-ASCII letter",
       {},
       R"({"url":"http://127.0.0.1/","token":"\u00e9"})",
       std::nullopt,
       "",
       "",
       "",
       "The token holds characters that cannot go in a header."},
      {"token with DEL",
       {},
       R"({"url":"http://127.0.0.1/","token":"a\u007f"})",
       std::nullopt,
       "",
       "",
       "",
       "The token holds characters that cannot go in a header."},
      {"last duplicate key counts",
       {},
       R"({"url":"http://10.0.0.5/","url":"http://127.0.0.1/","token":"t"})",
       std::nullopt,
       "http://127.0.0.1/",
       "t",
       "from {path}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.path() + "/mcp.json";
    const std::string bridge = dir.path() + "/mcp-bridge.json";
    if (c.mcp) dir.write("mcp.json", *c.mcp);
    if (c.bridge) dir.write("mcp-bridge.json", *c.bridge);
    const auto result = endpoints(c.env, path);
    if (!c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<ConfigProblem>(result));
      EXPECT_EQ(std::get<ConfigProblem>(result).message,
                expand(c.problem, path, bridge));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Endpoint>(result))
        << std::get<ConfigProblem>(result).message;
    const auto& e = std::get<Endpoint>(result);
    EXPECT_EQ(e.url.text(), c.url);
    EXPECT_EQ(e.token, c.token);
    EXPECT_EQ(e.tokenSource, expand(c.source, path, bridge));
  }
}

TEST(Endpoints, TakesOnlyLoopbackHttpUrls) {
  const std::vector<std::string> accepted = {"http://localhost",
                                             "http://127.0.0.1",
                                             "http://127.0.0.1:8080/mcp",
                                             "http://localhost:1/a/b?c=d",
                                             "http://127.0.0.1:65535/mcp#frag",
                                             "http://user@127.0.0.1/mcp"};
  const std::vector<std::string> refused = {
      "https://127.0.0.1/mcp",
      "ftp://127.0.0.1/",
      "http://127.0.0.2/mcp",
      "http://[::1]/mcp",
      "http://10.0.0.5/mcp",
      "http://LOCALHOST/mcp",
      "http://localhost./mcp",
      "http://127.0.0.1./mcp",
      "http://127.1/mcp",
      "http://0x7f.0.0.1/mcp",
      "http://2130706433/mcp",
      "http://127.0.0.%31/mcp",
      "http://loc%61lhost/mcp",
      "http://127.0.0.1@evil.example/mcp",
      "http://127.0.0.1:80@evil.example/mcp",
      "http://evil.example#@127.0.0.1/",
      "http://evil.example?@127.0.0.1/",
      "http://127.0.0.1\\@evil.example/",
      "http:/127.0.0.1/mcp",
      "http:/127.1:8/x/http://127.0.0.1:8765/mcp",
      "//127.0.0.1/mcp",
      "127.0.0.1:80",
      "http://",
      "http://127.0.0.1 /mcp",
      "not a url",
      std::string("http://127.0.0.1/\0@evil", 24),
  };
  // A token none of these URLs holds: a refused URL is quoted with the
  // token concealed.
  auto resolve = [](const std::string& url) {
    return endpoints(
        {{"TESSARIL_MCP_URL", url}, {"TESSARIL_MCP_TOKEN", "tok-7Q2x"}},
        "/nonexistent/mcp.json");
  };
  for (const auto& url : accepted) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(std::holds_alternative<Endpoint>(resolve(url)));
  }
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    const auto result = resolve(url);
    ASSERT_TRUE(std::holds_alternative<ConfigProblem>(result));
    EXPECT_EQ(std::get<ConfigProblem>(result).message,
              "The endpoint " + url + kNotHere);
  }
}

TEST(Endpoints, ConcealsTheTokenOnlyWhereAFileCouldHavePutIt) {
  // The URL as messages show it: the vetted scheme, host and port as they
  // are, whatever the token; the rest, which a file may fill with anything,
  // with the token concealed.
  struct Shown {
    std::string url, token, shown;
  };
  const std::vector<Shown> shown = {
      {"http://127.0.0.1:8080/mcp", "1", "http://127.0.0.1:8080/mcp"},
      {"http://localhost:1/mcp", "localhost", "http://localhost:1/mcp"},
      {"http://127.0.0.1:8080/mcp", "http", "http://127.0.0.1:8080/mcp"},
      {"http://u:S3cret@127.0.0.1:9/m?k=S3cret#S3cret", "S3cret",
       "http://u:[token]@127.0.0.1:9/m?k=[token]#[token]"},
      {"http://127.0.0.1:9/mcp", "mcp", "http://127.0.0.1:9/[token]"},
      {"http://127.0.0.1:9/a%2Fb?t=a/b", "a/b",
       "http://127.0.0.1:9/a%2Fb?t=[token]"},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.url + " with " + c.token);
    const auto result = endpoints(
        {{"TESSARIL_MCP_URL", c.url}, {"TESSARIL_MCP_TOKEN", c.token}},
        "/nonexistent/mcp.json");
    ASSERT_TRUE(std::holds_alternative<Endpoint>(result));
    EXPECT_EQ(shownUrl(std::get<Endpoint>(result)), c.shown);
  }

  // A refused URL was never vetted: any part of it may hold the token.
  const auto refused =
      endpoints({{"TESSARIL_MCP_URL", "http://h.example/?k=S3cret"},
                 {"TESSARIL_MCP_TOKEN", "S3cret"}},
                "/nonexistent/mcp.json");
  ASSERT_TRUE(std::holds_alternative<ConfigProblem>(refused));
  EXPECT_EQ(std::get<ConfigProblem>(refused).message,
            std::string("The endpoint http://h.example/?k=[token]") + kNotHere);

  // A name from mcp-bridge.json is the file's text; the path beside it is
  // the user's, and shown as it is.
  test::TempDir dir;
  const std::string path =
      dir.write("S3cret/mcp.json", R"({"url":"http://127.0.0.1/"})");
  dir.write("S3cret/mcp-bridge.json",
            R"({"token":"S3cret","name":"my S3cret"})");
  const auto named = endpoints({}, path);
  ASSERT_TRUE(std::holds_alternative<Endpoint>(named));
  EXPECT_EQ(
      std::get<Endpoint>(named).tokenSource,
      "\u201cmy [token]\u201d from " + dir.path() + "/S3cret/mcp-bridge.json");
}

TEST(Endpoints, FindsTheBridgeFileBesideACustomPath) {
  test::TempDir dir;
  const std::string path =
      dir.write("x/custom.json", R"({"url":"http://127.0.0.1/","token":"t"})");
  dir.write("x/mcp-bridge.json", R"({"token":"named","name":"n"})");
  const auto result = endpoints({}, path);
  ASSERT_TRUE(std::holds_alternative<Endpoint>(result));
  EXPECT_EQ(std::get<Endpoint>(result).token, "named");
  EXPECT_EQ(std::get<Endpoint>(result).tokenSource,
            "\u201cn\u201d from " + dir.path() + "/x/mcp-bridge.json");
}

TEST(Endpoints, TreatsUnreadableFilesAsMissing) {
  test::TempDir dir;
  dir.write("folder/mcp.json/placeholder", "");
  const std::string folder = dir.path() + "/folder/mcp.json";
  const std::string huge =
      dir.write("huge.json", R"({"url":"http://127.0.0.1/","token":"t",)" +
                                 std::string(3 << 20, ' ') + R"("x":1})");
  for (const std::string& path :
       {folder, huge, std::string("/dev/zero"), dir.path() + "/missing.json"}) {
    SCOPED_TRACE(path);
    const auto result = endpoints({}, path);
    ASSERT_TRUE(std::holds_alternative<ConfigProblem>(result));
    EXPECT_EQ(std::get<ConfigProblem>(result).message,
              "Cannot read " + path + kCannotRead);
  }
}

TEST(ExchangeTimeout, TakesSecondsUpToTheLongestExchange) {
  struct Case {
    std::optional<std::string> value;
    double seconds;
    bool problem;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 60, false}, {"", 60, false},     {"120", 120, false},
      {"0.5", 0.5, false},       {"900", 900, false}, {"901", 900, true},
      {"1e9", 900, true},        {"0", 60, true},     {"-5", 60, true},
      {"ten", 60, true},         {"10s", 60, true},   {"nan", 60, true},
      {"inf", 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Environment env;
    if (c.value) env["TESSARIL_MCP_TIMEOUT"] = *c.value;
    const Timeout t = exchangeTimeout(env);
    EXPECT_EQ(t.seconds, c.seconds);
    EXPECT_EQ(t.problem.has_value(), c.problem);
  }
}

}  // namespace
}  // namespace tessaril::config
