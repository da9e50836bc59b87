/*
 * Tests the JSON layer the bridge relays through. readMessage checks an incoming line and finds
 * its request ids and any initialize entry. readAnswer checks a server's body and rewrites it
 * compactly on one line, noting a few result fields. readObject gives the top-level members of an
 * object, and appendString writes one escaped string. Every reader takes a Padded text and a
 * Parser: the wrappers below give each call a parser of its own, and the Parser test compares them
 * with one parser that is reused. Ids are compared as the text written, never as numbers, so
 * "1E+2" and "-0" survive unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/answer.h"
#include "json/escape.h"
#include "json/message.h"
#include "json/object.h"

namespace tessaril::json {
namespace {

// Lets the case tables, held as std::string, go straight to the readers; the string is moved, not
// copied.
Padded text(std::string s) { return Padded(std::move(s)); }

// Each read with a parser of its own; ReadersKeepNothingOfTheLastDocument
// reads them all with one.
Message readMessage(const Padded& line) {
  Parser parser;
  return json::readMessage(line, parser);
}
Answer readAnswer(const Padded& body) {
  Parser parser;
  return json::readAnswer(body, parser);
}
std::optional<std::vector<Member>> readObject(const Padded& body) {
  Parser parser;
  return json::readObject(body, parser);
}

// ids lists, in order, what requestIDs should give, each as written in the line: a string id keeps
// its quotes. initialize defaults to false, so most cases leave it out.
struct MessageCase {
  const char* name;
  std::string line;
  std::vector<std::string> ids;
  bool initialize = false;
};

TEST(ReadMessage, FindsRequestIDsAndInitialize) {
  const std::vector<MessageCase> cases = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", {"7"}},
      {"notification", R"({"jsonrpc":"2.0","method":"x"})", {}},
      {"null id", R"({"id":null,"method":"x"})", {}},
      {"response", R"({"id":3,"result":{}})", {}},
      {"null method", R"({"id":1,"method":null})", {"1"}},
      {"numeric method", R"({"id":1,"method":5})", {"1"}},
      {"batch",
       R"([{"id":1,"method":"a"},{"method":"n"},{"id":"x","method":"b"}])",
       {"1", R"("x")"}},
      {"nested batch element", R"([[{"id":1,"method":"a"}],3,"s",null])", {}},
      {"empty batch", "[]", {}},
      {"ids of every type",
       R"([{"id":{"a":[1,{"b":null}]},"method":"m"},{"id":[true,false],"method":"m"},{"id":true,"method":"m"}])",
       {R"({"a":[1,{"b":null}]})", "[true,false]", "true"}},
      {"numbers as written",
       R"([{"id":123456789012345678901234567890,"method":"m"},{"id":-0,"method":"m"},{"id":1E+2,"method":"m"},{"id":1.50,"method":"m"}])",
       {"123456789012345678901234567890", "-0", "1E+2", "1.50"}},
      {"string id re-escaped",
       R"({"id":"a\/b\u00e9\n\u0001","method":"m"})",
       {"\"a/b\xC3\xA9\\n\\u0001\""}},
      {"id spaced out", R"({ "id" : [ 1 , 2 ] , "method" : "m" })", {"[1,2]"}},
      {"last duplicate counts", R"({"id":1,"id":2,"method":"x"})", {"2"}},
      {"escaped member name", R"({"m\u0065thod":"x","\u0069d":4})", {"4"}},
      {"id inside params is not the id",
       R"({"method":"x","params":{"id":9}})",
       {}},
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       {"1"},
       true},
      {"initialize notification", R"({"method":"initialize"})", {}, true},
      {"later method wins",
       R"({"method":"initialize","method":"x","id":1})",
       {"1"}},
      {"initialize in params",
       R"({"method":"x","params":{"method":"initialize"}})",
       {}},
      {"initialize in a batch", R"([{"method":"initialize","id":1}])", {"1"}},
      {"bare string", R"("initialize")", {}},
      {"bare number", " 42 ", {}},
      {"bare literal", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case here is one well-formed JSON text, bare scalars included, so each must read as
    // valid; those that hold no request give no ids.
    const Message m = readMessage(text(c.line));
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(requestIDs(m), c.ids);
    // Only a lone, non-batch entry counts as initialize, which is why "initialize in a batch"
    // expects false. An initialize notification without an id still counts.
    const bool initialize =
        !m.isBatch && m.entries.size() == 1 && m.entries[0].isInitialize;
    EXPECT_EQ(initialize, c.initialize);
  }
}

TEST(ReadMessage, RefusesAnythingButOneJsonText) {
  // Each is refused for its own reason: trailing text, a second value, leading zeros, a bare dot
  // or sign, a raw control character, a byte-order mark, a NUL within the line, or nesting one
  // level past kMaxDepth.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{",
      "not json",
      R"(["ab":1},2])",
      R"([1:1},2])",
      "[1]x",
      "[1] [2]",
      "{} {}",
      "1 2",
      R"("a" "b")",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "NaN",
      "[01]",
      "[1.e5]",
      "[Infinity]",
      R"({"a":tru})",
      "[truex]",
      "[nul]",
      "[\"a\x01\"]",
      "\xEF\xBB\xBF{}",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1:2})",
      R"(["\x"])",
      R"(["ab"cd])",
      R"({"a":"b"x})",
      R"(["ab" "cd"])",
      R"(["a"1])",
      R"({"a":"b""c":1})",
      std::string("[1]\0x", 5),
      std::string("[1]\0", 4),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    // Both readers must refuse every case, so a line and an answer are held to the same grammar.
    EXPECT_FALSE(readMessage(text(c)).valid);
    EXPECT_FALSE(readAnswer(text(c)).valid);
  }
}

TEST(ReadMessage, TakesDeepNestingUpToTheLimit) {
  // Exactly kMaxDepth levels is the most accepted; one more level is refused, as the refusal cases
  // and the too-deep test show.
  const std::string deep =
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(readMessage(text(deep)).valid);
  // A million levels is refused cleanly, without recursion.
  const std::string hostile(1000000, '[');
  EXPECT_FALSE(readMessage(text(hostile)).valid);
}

TEST(ReadMessage, TakesHalfASurrogatePairAsJavaScriptWritesIt) {
  const Message m = readMessage(
      text(R"({"id":"\ud83d","method":"m","params":{"\udc00":"\ud83d"}})"));
  ASSERT_TRUE(m.valid);
  EXPECT_EQ(requestIDs(m), std::vector<std::string>{R"("\ud83d")"});
  // Only JSON is taken: a broken escape still is none.
  EXPECT_FALSE(readMessage(text(R"({"id":"\ud83x"})")).valid);
}

TEST(ReadMessage, FindsTheIdOfARequestTooDeepToRead) {
  const std::string deep =
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  struct Case {
    std::string line;
    std::optional<std::string> id;
  };
  // deepID is found only for a request: the second case finds 12 though the id comes after the
  // deep params. An id without a method, a bare method, or a batch gives nullopt.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"m","params":)" + deep + "}",
       R"("a\"b")"},
      {R"({"params":)" + deep + R"(,"method":"m", "id" : 12 })", "12"},
      {R"({"method":"n","params":)" + deep + "}", std::nullopt},
      {R"({"id":3,"params":)" + deep + "}", std::nullopt},  // no request
      {"[" + deep + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    const Message m = readMessage(text(c.line));
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(m.tooDeep);
    EXPECT_EQ(m.deepID, c.id) << c.line.substr(0, 40);
  }
}

TEST(ReadMessage, PadsBytesThatLackTheRoom) {
  std::string line = R"({"id":1,"method":"m"})";
  // Asks for no spare capacity past the text, so the padding must be made by Padded itself; the
  // read must still find id 1.
  line.shrink_to_fit();
  EXPECT_EQ(requestIDs(readMessage(Padded(std::move(line)))),
            std::vector<std::string>{"1"});
}

struct AnswerCase {
  const char* name;
  std::string body;
  // The one-line text readAnswer must give for body: slashes unescaped, numbers as written,
  // duplicate keys kept in order, escapes turned into UTF-8 except lone surrogates, and ill-formed
  // bytes replaced by U+FFFD.
  std::string compact;
};

TEST(ReadAnswer, ReencodesCompactOnOneLine) {
  const std::vector<AnswerCase> cases = {
      {"indented, slashes escaped",
       "{\n  \"a\" : [1, 2],\n  \"u\": \"http:\\/\\/x\\/y\"\n}\n",
       R"({"a":[1,2],"u":"http://x/y"})"},
      {"escaped backslash before a slash", R"({"p":"a\\/b"})",
       R"({"p":"a\\/b"})"},
      {"numbers as written",
       "[1E+2, -0, 123456789012345678901234567890, 1.5e-10, 1e400]",
       "[1E+2,-0,123456789012345678901234567890,1.5e-10,1e400]"},
      {"duplicates and order kept", R"({"b":1,"a":2,"b":3})",
       R"({"b":1,"a":2,"b":3})"},
      {"control characters escaped", R"(["\u0001\t\r\n\b\f\"\\", "\u001f"])",
       R"(["\u0001\t\r\n\b\f\"\\","\u001f"])"},
      {"unicode escapes become UTF-8", R"(["\u00e9\ud83d\ude00\u2028"])",
       "[\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"]"},
      {"escaped member names", R"({"a\/b":{"\u0022":null}})",
       R"({"a/b":{"\"":null}})"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})",
       R"({"a":{},"b":[],"c":[{}]})"},
      {"batch answer", "[ {\"id\":1,\"result\":true} ]",
       R"([{"id":1,"result":true}])"},
      {"half a surrogate pair kept as written, the rest rewritten",
       R"({"t\ud83d":"a\/\u00e9\uDE00\n\u0041"})",
       "{\"t\\ud83d\":\"a/\xC3\xA9\\uDE00\\nA\"}"},
      {"ill-formed UTF-8 repaired", "{\"t\":\"a\xFF\xC3\"}",
       "{\"t\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = readAnswer(text(c.body));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.text, c.compact);
    // What is written reads back to itself.
    EXPECT_EQ(readAnswer(text(a.text)).text, c.compact);
  }
}

TEST(ReadAnswer, RefusesScalarsAtTheTop) {
  // A server's answer must be an object or an array at the top, while readMessage takes the same
  // scalars as valid messages with no ids.
  for (const std::string body : {R"("text")", "1", "true", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(readAnswer(text(body)).valid);
    EXPECT_TRUE(readMessage(text(body)).valid);
  }
}

TEST(ReadAnswer, NotesResultProtocolVersionAndTools) {
  struct Case {
    std::string body;
    bool resultIsObject;
    std::optional<std::string> protocolVersion;
    std::optional<std::size_t> tools;
  };
  // The fields come only from a "result" that is an object, at the top of a non-batch answer. A
  // version that is not a string, or tools that are not an array, give nullopt. With two "result"
  // members the last wins, so the final case has version "v" and no tool count.
  const std::vector<Case> cases = {
      {R"({"result":{"protocolVersion":"2025-06-18","tools":[{},[],1]}})", true,
       "2025-06-18", 3},
      {R"({"result":{"tools":[]}})", true, std::nullopt, 0},
      {R"({"result":{"protocolVersion":5,"tools":{}}})", true, std::nullopt,
       std::nullopt},
      {R"({"result":{"inner":{"protocolVersion":"x","tools":[1]}}})", true,
       std::nullopt, std::nullopt},
      {R"({"result":[],"protocolVersion":"x"})", false, std::nullopt,
       std::nullopt},
      {R"({"error":{"code":1,"message":"m"}})", false, std::nullopt,
       std::nullopt},
      {R"([{"result":{"protocolVersion":"x","tools":[]}}])", false,
       std::nullopt, std::nullopt},
      {R"({"result":{"tools":[1]},"result":{"protocolVersion":"v"}})", true,
       "v", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = readAnswer(text(c.body));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.resultIsObject, c.resultIsObject);
    EXPECT_EQ(a.protocolVersion, c.protocolVersion);
    EXPECT_EQ(a.toolCount, c.tools);
  }
}

TEST(ReadAnswer, CarriesALargeImageAnswer) {
  std::string data(5'000'000, 'A');
  // Puts a slash at offsets 0, 77, 154 and so on, about 65,000 in all. Escaping each of them below
  // lengthens the body by that many backslashes, and the reader must drop every one to give back
  // compact.
  for (std::size_t i = 0; i < data.size(); i += 77) data[i] = '/';
  const std::string compact =
      R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"image","data":")" +
      data + R"(","mimeType":"image/png"}]}})";
  std::string body = compact;
  // The same text with every "/" escaped, as some servers write it.
  std::string escaped;
  for (char c : body) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  EXPECT_EQ(readAnswer(text(escaped)).text, compact);
}

// An event loop reads every document with one parser: what one leaves
// behind (a deep document, a failed one, a large one, a rewritten string)
// must not change how the next reads.
TEST(Parser, ReadersKeepNothingOfTheLastDocument) {
  const std::string large =
      R"({"id":1,"result":{"data":")" + std::string(1 << 20, 'x') + R"("}})";
  // Covers each kind of leftover state a reader can meet: deep nesting, a truncated text, a 1 MiB
  // string, lone surrogates, a batch, trailing junk, an object of strings and a bare scalar.
  const std::vector<std::string> documents = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
      std::string(5000, '[') + std::string(5000, ']'),
      R"({"id":1,"method":"m","params":)",
      large,
      R"({"id":"\ud83d","result":{"k\udc00":"\ud83d\ude00"}})",
      R"([{"id":1,"result":{}},{"id":2,"error":{"code":1}}])",
      R"({"id":2,"method":"initialize"} x)",
      R"({"url":"http://127.0.0.1/mcp","token":"t"})",
      "\"s\"",
      R"({"a":1})",
  };
  // One parser for every read in both rounds. Each of its results must equal the result a fresh
  // parser gives for the same document.
  Parser kept;
  // Twice round, so that every document also follows every other kind.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& document : documents) {
      SCOPED_TRACE(document.substr(0, 60));
      const Message fresh = readMessage(text(document));
      const Message again = json::readMessage(text(document), kept);
      EXPECT_EQ(again.valid, fresh.valid);
      EXPECT_EQ(requestIDs(again), requestIDs(fresh));
      const Answer answer = readAnswer(text(document));
      const Answer read = json::readAnswer(text(document), kept);
      EXPECT_EQ(read.valid, answer.valid);
      EXPECT_EQ(read.text, answer.text);
      // readObject is also compared on the shared parser, so a config read after an answer or a
      // message cannot differ.
      EXPECT_EQ(json::readObject(text(document), kept).has_value(),
                readObject(text(document)).has_value());
    }
  }
}

TEST(ReadObject, GivesTopLevelStringMembers) {
  const auto members =
      readObject(text(R"({"url":"http://x","token":5,"n":{"token":"t"}})"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "url");
  EXPECT_EQ((*members)[0].value, "http://x");
  EXPECT_EQ((*members)[1].value, std::nullopt);
  EXPECT_EQ((*members)[2].value, std::nullopt);
  // Refused: empty text, an array, an unterminated object, trailing text, and a scalar.
  for (const std::string bad : {"", "[]", "{", R"({"url":"x"} x)", "\"s\""}) {
    EXPECT_FALSE(readObject(text(bad))) << bad;
  }
}

TEST(AppendString, EscapesOnlyWhatJsonRequires) {
  std::string out;
  appendString(out, "a/b \"q\" \\ \n\t\x01 \xC3\xA9 \xFF end");
  EXPECT_EQ(out,
            "\"a/b \\\"q\\\" \\\\ \\n\\t\\u0001 \xC3\xA9 \xEF\xBF\xBD end\"");
}

}  // namespace
}  // namespace tessaril::json
