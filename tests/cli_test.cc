// The command line read from memory: each list of arguments and what the
// run does with it, without starting the bridge.
#include "driver/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaril::driver {
namespace {

struct Case {
  std::vector<std::string> args;
  // The run goes on with these...
  std::optional<std::string> configPath = std::nullopt;
  bool checkOnly = false;
  // ...or ends with this status, writing `out` and saying `err`.
  std::optional<int> status = std::nullopt;
  std::string out = {};
  std::string err = {};
};

TEST(ReadCommandLine, ReadsFromLeftToRightAndStopsAtWhatEndsTheRun) {
  const std::string version = "tessaril-mcp 9.8.7\n";
  const std::string help = helpText("9.8.7");
  const Case cases[] = {
      {{}},
      {{"--check"}, std::nullopt, true},
      {{"--config", "a.json"}, "a.json"},
      {{"--config", "a.json", "--config", "b.json", "--check"}, "b.json", true},
      {{"--config", "--check"}, "--check"},
      {{"--config", ""}, ""},
      {{"--version"}, {}, false, 0, version},
      {{"--help"}, {}, false, 0, help},
      {{"-h", "--version"}, {}, false, 0, help},
      {{"--check", "--config", "x", "--version", "--bogus"},
       {},
       false,
       0,
       version},
      {{"--bogus", "--version"},
       {},
       false,
       2,
       "",
       "unknown argument --bogus; try --help"},
      {{"--config"}, {}, false, 2, "", "--config needs a path"},
      {{"--check", "--config"}, {}, false, 2, "", "--config needs a path"},
      {{"--config=a.json"},
       {},
       false,
       2,
       "",
       "unknown argument --config=a.json; try --help"},
      {{"-"}, {}, false, 2, "", "unknown argument -; try --help"},
      {{"--"}, {}, false, 2, "", "unknown argument --; try --help"},
      {{""}, {}, false, 2, "", "unknown argument ; try --help"},
      {{"--HELP"}, {}, false, 2, "", "unknown argument --HELP; try --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto read = readCommandLine(c.args, "9.8.7");
    if (c.status) {
      const auto* exit = std::get_if<Exit>(&read);
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(exit->status, *c.status);
      EXPECT_EQ(exit->out, c.out);
      EXPECT_EQ(exit->err, c.err);
      continue;
    }
    const auto* options = std::get_if<Options>(&read);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->configPath, c.configPath);
    EXPECT_EQ(options->checkOnly, c.checkOnly);
  }
}

}  // namespace
}  // namespace tessaril::driver
