// End-to-end tests of the bridge against hostile and broken input: lines,
// answers and configuration files that a careless or malicious peer could
// produce. Whatever arrives, every request gets exactly one answer line and
// standard output carries only whole JSON lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/expect.h"
#include "support/messages.h"
#include "support/script_server.h"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

// 104857600 bytes. The large-line tests build lines of exactly this size, and five times it bounds
// the bridge's peak memory.
constexpr std::size_t kHundredMegabytes = 100u << 20;

// The answer to a line that is not JSON carries a null id and code -32700, since no id can be read
// from it.
const std::string kParseFailed = reply("null", -32700, kParseError);

struct LineCase {
  const char* name;
  std::string input;                  // Sent as is: the line and its ending.
  std::optional<Answer> answer;       // None: nothing listens at the URL.
  std::string out;                    // {url}: the server's; {reason} as
                                      // when nothing listens there
  std::optional<std::string> posted;  // The one request's body, if any.
};

TEST(HostileInput, AnswersEveryLineWhateverItHolds) {
  const std::string brackets(1000000, '[');
  // A million '[' fails before any id is read, so the reply carries null. Ill-formed bytes become
  // U+FFFD in both the posted body and the echoed id. A raw NUL in a string is refused while the
  // escaped one passes. A too-deep request still answers with id 5, and ids beyond 64 bits or
  // double range are echoed as written. A BOM alone, or lines ended only by CR, give one parse
  // error and post nothing.
  const std::vector<LineCase> cases = {
      {"a million levels of nesting", brackets + "\n", json(R"({"id":1})"),
       kParseFailed + "\n", std::nullopt},
      {"ill-formed UTF-8 in the id",
       "{\"id\":\"a\xC0\",\"method\":\"m\xFF\"}\n", Answer{.status = 503},
       reply("\"a\xEF\xBF\xBD\"", -32000, fill(kNoBody, {{"status", "503"}})) +
           "\n",
       "{\"id\":\"a\xEF\xBF\xBD\",\"method\":\"m\xEF\xBF\xBD\"}"},
      {"NUL byte inside a string",
       R"({"id":1,"method":"a)" + std::string(1, '\0') +
           R"(b"})"
           "\n",
       json("{}"), kParseFailed + "\n", std::nullopt},
      {"escaped NUL",
       R"({"id":1,"method":"a\u0000b"})"
       "\n",
       json(R"({"id":1,"result":"a\u0000b"})"),
       R"({"id":1,"result":"a\u0000b"})"
       "\n",
       R"({"id":1,"method":"a\u0000b"})"},
      // What JavaScript writes for half an emoji is valid JSON: posted as
      // it came, and its answer relayed with the half kept as written.
      {"lone high surrogate",
       R"({"id":1,"method":"\ud800"})"
       "\n",
       json(R"({"id":1,"result":"\ud800"})"),
       R"({"id":1,"result":"\ud800"})"
       "\n",
       R"({"id":1,"method":"\ud800"})"},
      {"lone low surrogate",
       R"({"id":"x\udc00","method":"m"})"
       "\n",
       json(R"({"id":"x\udc00","result":{}})"),
       R"({"id":"x\udc00","result":{}})"
       "\n",
       R"({"id":"x\udc00","method":"m"})"},
      {"a request nested too deep keeps its id",
       R"({"id":5,"method":"m","params":)" + brackets + "\n", json("{}"),
       reply("5", -32700,
             "Parse error: tessaril-mcp reads messages nested up to 10000 "
             "levels deep.") +
           "\n",
       std::nullopt},
      {"integer id beyond 64 bits",
       R"({"id":123456789012345678901234567890,"method":"m"})"
       "\n",
       std::nullopt,
       reply("123456789012345678901234567890", -32000, kNotAnswering) + "\n",
       std::nullopt},
      {"id beyond double range",
       R"({"id":-1.5e+400,"method":"m"})"
       "\n",
       std::nullopt, reply("-1.5e+400", -32000, kNotAnswering) + "\n",
       std::nullopt},
      {"a byte-order mark alone", "\xEF\xBB\xBF\n", json("{}"),
       kParseFailed + "\n", std::nullopt},
      {"carriage returns alone do not end lines",
       R"({"id":1,"method":"a"})"
       "\r"
       R"({"id":2,"method":"b"})"
       "\r",
       json("{}"), kParseFailed + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(
        [&](const RecordedRequest&) { return c.answer.value_or(Answer{}); });
    const std::string url = server.url();
    // Stopping the server after taking its URL leaves a port nothing listens on. The bridge then
    // sees a refused connection, and the expected text fills {reason} with that.
    if (!c.answer) server.stop();
    Bridge bridge(url);
    const RunResult r = bridge.relay(c.input);
    EXPECT_EQ(r.out,
              fill(c.out, {{"url", url}, {"reason", "connection refused"}}));
    const auto requests = server.requests();
    // A line the bridge refuses must never reach the server; one it accepts is posted once, with
    // the repaired body.
    if (c.posted) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, *c.posted);
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

struct AnswerCase {
  const char* name;
  Answer answer;
  std::string out;
};

TEST(HostileInput, AnswersForTheServerWhenItsAnswerCannotBeRelayed) {
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"m"})";
  // `excerpt` as JSON text.
  auto failed = [](std::string_view excerpt) {
    return reply("7", -32000,
                 fill(kAnswered, {{"status", "200"}, {"excerpt", excerpt}})) +
           "\n";
  };
  // A million brackets cannot be relayed, and the excerpt in the error reply holds only the first
  // 300 of them. The number case shows the answer compacted while each number keeps its written
  // form, -0 and 1e400 included. A body announced but never sent yields the no-body problem with
  // status 200.
  const std::vector<AnswerCase> cases = {
      {"a million levels of nesting", json(std::string(1000000, '[')),
       failed(std::string(300, '['))},
      {"lone surrogate kept as written", json(R"({"id":7,"result":"\ud800"})"),
       R"({"id":7,"result":"\ud800"})"
       "\n"},
      {"ill-formed UTF-8 repaired", json("{\"id\":7,\"result\":\"\xFF\"}"),
       "{\"id\":7,\"result\":\"\xEF\xBF\xBD\"}\n"},
      {"numbers beyond 64 bits kept as written",
       json(R"({"id":7,"result":[1e400, -0, 1E+2, -0.0e-0,)"
            R"( 123456789012345678901234567890]})"),
       R"({"id":7,"result":[1e400,-0,1E+2,-0.0e-0,)"
       R"(123456789012345678901234567890]})"
       "\n"},
      {"longer length announced, connection closed before the body",
       Answer{.mode = Answer::Mode::raw,
              .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1000\r\n\r\n"},
       reply("7", -32000, fill(kNoBody, {{"status", "200"}})) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    Bridge bridge(server.url());
    // Every case sends the same request with id 7, so each expected line carries that id.
    const RunResult r = bridge.relay(request + "\n");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(HostileInput, RelaysAWholeDocumentEvenIfMoreWasAnnounced) {
  // Nothing but white space can follow a whole document in a readable
  // answer, so what came is what the server meant; the request still gets
  // exactly one line, at once.
  ScriptServer server([](const RecordedRequest&) {
    return Answer{.mode = Answer::Mode::raw,
                  .raw =
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000\r\n\r\n{\"id\":7}"};
  });
  Bridge bridge(server.url());
  const RunResult r = bridge.relay(R"({"id":7,"method":"m"})"
                                   "\n");
  // The eight bytes received, of 1000 announced, are written as the whole answer line.
  EXPECT_EQ(r.out, "{\"id\":7}\n");
}

// Runs the bridge on one line and returns the answer line it writes, with
// the bridge's peak memory, read while it still waits for more input.
struct Measured {
  std::optional<std::string> line;
  std::optional<std::size_t> peak;  // None where the system does not tell.
  RunResult result;
};

// Where the system does not tell the peak, the bound goes unchecked rather
// than failing.
void expectPeakWithinBounds(const Measured& m) {
  // Without a figure the property reads unknown, so the report still shows that nothing was
  // checked.
  if (!m.peak) {
    ::testing::Test::RecordProperty("peakBytes", "unknown");
    return;
  }
  ::testing::Test::RecordProperty("peakBytes", std::to_string(*m.peak));
  EXPECT_GT(*m.peak, 0u);
  // Sanitizers keep shadow memory and freed blocks of their own.
  if (!kInstrumented) {
    // That is 524288000 bytes, about five copies of one 100 MB line.
    EXPECT_LT(*m.peak, 5 * kHundredMegabytes);
  }
}

Measured relayOne(const std::string& url, const std::string& line) {
  Bridge bridge(url);
  LiveBridge child(bridge);
  child.write(line);
  child.write("\n");
  Measured m;
  m.line = child.readLine(patience(120s));  // 100 MB each way
  m.peak = peakMemory(child.pid());
  // The answer line has already been taken, so result.out holds only what came after it, which the
  // tests expect to be empty.
  m.result = child.wait(30s);
  return m;
}

TEST(HostileInput, RelaysAHundredMegabyteLineUnchanged) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"m",)"
                           R"("params":{"s":")";
  const std::string tail = "\"}}";
  std::string line = head;
  // The filler length makes head, filler and tail add up to exactly kHundredMegabytes.
  line.append(kHundredMegabytes - head.size() - tail.size(), 'x');
  line += tail;
  ScriptServer server(
      [](const RecordedRequest&) { return json(R"({"id":1,"result":{}})"); });
  const Measured m = relayOne(server.url(), line);
  EXPECT_EQ(m.line, R"({"id":1,"result":{}})");
  EXPECT_EQ(m.result.status, 0);
  EXPECT_EQ(m.result.out, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Size is checked first and equality with EXPECT_TRUE, so a failure reports a mismatch without
  // printing both 100 MB strings.
  EXPECT_EQ(requests[0].body.size(), line.size());
  EXPECT_TRUE(requests[0].body == line);
  expectPeakWithinBounds(m);
}

TEST(HostileInput, RelaysAHundredMegabyteAnswerAsOneLine) {
  // Pretty-printed, so that the bridge has to rewrite all of it.
  const std::string head = "{\n  \"id\": 1,\n  \"result\": {\n    \"s\": \"";
  const std::string tail = "\"\n  }\n}\n";
  std::string body = head;
  body.append(kHundredMegabytes - head.size() - tail.size(), 'y');
  body += tail;
  ScriptServer server([&](const RecordedRequest&) { return json(body); });
  const Measured m = relayOne(server.url(), R"({"id":1,"method":"m"})");
  ASSERT_TRUE(m.line.has_value());
  const std::string compactHead = R"({"id":1,"result":{"s":")";
  // The compact line keeps every filler byte and drops only layout: compactHead is 23 bytes, the
  // closing quote and two braces add 3, and all white space of the pretty head and tail is gone.
  EXPECT_EQ(m.line->size(),
            body.size() - head.size() - tail.size() + compactHead.size() + 3);
  EXPECT_EQ(m.line->substr(0, compactHead.size()), compactHead);
  EXPECT_EQ(m.line->substr(m.line->size() - 3), "\"}}");
  // Every byte between the head and the final three is y, so no filler byte was lost or altered.
  EXPECT_EQ(m.line->find_first_not_of('y', compactHead.size()),
            m.line->size() - 3);
  EXPECT_EQ(m.result.status, 0);
  EXPECT_EQ(m.result.out, "");
  expectPeakWithinBounds(m);
}

TEST(HostileInput, AnswersForTheServerWhenMcpJsonCannotBeRead) {
  struct Case {
    const char* name;
    // Puts something at `path` that is not a readable configuration.
    std::function<void(Bridge& bridge, const std::string& url)> make;
  };
  // Each case leaves mcp.json unusable in a different way. The several-megabyte case holds 4194304
  // padding bytes plus a valid url and token, yet must still count as unreadable. /dev/zero and a
  // FIFO without a writer stand for reads that never end.
  const std::vector<Case> cases = {
      {"a folder",
       [](Bridge& b, const std::string&) {
         ASSERT_EQ(mkdir(b.configPath().c_str(), 0700), 0);
       }},
      {"a symbolic link to itself",
       [](Bridge& b, const std::string&) {
         const std::string path = b.configPath();
         // A link to itself cannot be resolved; the file system reports a loop.
         ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
       }},
      {"empty",
       [](Bridge& b, const std::string&) { b.dir.write("mcp.json", ""); }},
      {"half written",
       [](Bridge& b, const std::string& url) {
         const std::string whole =
             configText({{"url", url}, {"token", kToken}});
         b.dir.write("mcp.json", whole.substr(0, whole.size() / 2));
       }},
      {"several megabytes",
       [](Bridge& b, const std::string& url) {
         b.dir.write("mcp.json",
                     configText({{"padding", std::string(4u << 20, 'p')},
                                 {"url", url},
                                 {"token", kToken}}));
       }},
      {"endless",
       [](Bridge& b, const std::string&) {
         ASSERT_EQ(symlink("/dev/zero", b.configPath().c_str()), 0);
       }},
      {"a named pipe nobody writes to",
       [](Bridge& b, const std::string&) {
         ASSERT_EQ(mkfifo(b.configPath().c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([](const RecordedRequest&) { return json("{}"); });
    Bridge bridge;
    c.make(bridge, server.url());
    bridge.options.timeout = 20s;
    // Two requests with ids of different types, each of which must get its own reply and its own
    // logged problem.
    const RunResult r = bridge.relay(R"({"id":1,"method":"m"})"
                                     "\n"
                                     R"({"id":"two","method":"m"})"
                                     "\n");
    const std::string problem =
        fill(kCannotRead, {{"path", bridge.configPath()}});
    const std::string first = reply("1", -32000, problem) + "\n";
    const std::string second = reply(R"("two")", -32000, problem) + "\n";
    // Both replies carry the same problem, but their order is not fixed, and the server must
    // receive no request at all.
    EXPECT_TRUE(r.out == first + second || r.out == second + first) << r.out;
    EXPECT_EQ(r.err, logged(problem) + logged(problem));
    EXPECT_TRUE(server.requests().empty());
  }
}

// Whatever the files and the server hold, each diagnostic is one line that
// starts with the program's name, and nothing in it acts on a terminal.
TEST(HostileInput, KeepsEachDiagnosticOnOneLine) {
  // The forged text holds a newline followed by a fake program prefix, the escape sequence ESC [2J
  // that clears a terminal, and U+009B, the C1 control sequence introducer, encoded in UTF-8 as C2
  // 9B.
  const std::string forged = "\ntessaril-mcp: forged\x1b[2J\xc2\x9b";
  const std::string shown = "\\ntessaril-mcp: forged\\x1b[2J\\u009b";
  ScriptServer server(
      [](const RecordedRequest&) { return Answer{.status = 401}; });
  const std::string request = lines({R"({"id":1,"method":"m"})"});

  Bridge offLoopback;
  // The forged text sits in a URL off the loopback interface, so the bridge refuses it before any
  // request and must print the URL escaped.
  offLoopback.dir.write(
      "mcp.json",
      configText({{"url", "http://10.0.0.1/mcp" + forged}, {"token", kToken}}));
  EXPECT_EQ(
      offLoopback.relay(request).err,
      logged(fill(kNotOnThisMac, {{"url", "http://10.0.0.1/mcp" + shown}})));

  Bridge named(server.url());
  // The forged text is the name of a token the server refuses with 401, so it appears inside the
  // quoted source of the refusal.
  named.dir.write("mcp-bridge.json",
                  configText({{"token", "named-token"}, {"name", forged}}));
  named.keepSecret("named-token");
  EXPECT_EQ(
      named.relay(request).err,
      logged(fill(kTokenRefused,
                  {{"source", "\u201c" + shown + "\u201d from " +
                                  named.dir.path() + "/mcp-bridge.json"}})));

  ScriptServer page([](const RecordedRequest&) {
    // A 500 page whose body holds CR LF and an OSC title sequence ended by BEL; the excerpt must
    // show every one of them escaped.
    return Answer{.status = 500, .body = "<p>\r\n\x1b]0;title\x07</p>"};
  });
  Bridge paged(page.url());
  EXPECT_EQ(paged.relay(request).err,
            logged(fill(kAnswered,
                        {{"status", "500"},
                         {"excerpt", "<p>\\r\\n\\x1b]0;title\\x07</p>"}})));
}

}  // namespace
}  // namespace tessaril::test
