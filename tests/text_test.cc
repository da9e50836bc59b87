/*
 * Tests the text helpers: UTF-8 validation and in-place repair, the blank-line test, excerpts cut
 * to a byte limit, and concealing a secret in plain text or JSON. The repair cases expect each
 * maximal ill-formed subpart to become one kFffd. The validator is checked against every 21-bit
 * value through encode, an encoder written apart from the decoder. The excerpt cases show the
 * secret concealed first, then the byte cut, then repair of what the cut broke and trimming of
 * blank code points at both ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/blank.h"
#include "text/conceal.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tessaril::text {
namespace {

// Expected in place of each ill-formed subpart that repair replaces.
const std::string kFffd = "\xEF\xBF\xBD";

// Encodes `c` in `length` bytes, overlong when `length` is more than needed,
// so the tests have an encoder that shares nothing with the decoder.
std::string encode(char32_t c, int length) {
  if (length == 1) return std::string(1, char(c));
  std::string out(length, '\0');
  // Fills continuation bytes from the end, six bits each. For c 0x2F at length 2: out[1] is 0x80 |
  // 0x2F = 0xAF, c becomes 0 and out[0] is 0xC0, giving \xC0\xAF, the overlong case of the repair
  // test.
  for (int i = length - 1; i > 0; --i) {
    out[i] = char(0x80 | (c & 0x3F));
    c >>= 6;
  }
  // Lead bits by total length. Slots 0 and 1 are not read, since length 1 returns early. The
  // exhaustive test stops at 0x1FFFFF, so what is left of c after the shifts fits in the bits
  // these leads leave free.
  const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out[0] = char(lead[length] | c);
  return out;
}

// Bytes in the shortest form: 0x7F takes 1, 0x80 takes 2, 0x800 takes 3 and 0x10000 takes 4.
int shortestLength(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

struct RepairCase {
  std::string_view name;
  std::string input;
  std::string repaired;
};

// A lead followed by fewer continuations than it needs is one subpart and costs one replacement,
// as in the truncated cases. A byte that cannot start a sequence (C0, C1, F5, FF), or a lead whose
// next byte is out of its range (the overlong 3- and 4-byte forms, the surrogate, above U+10FFFF),
// stands alone, and each continuation after it is replaced on its own.
TEST(RepairUtf8, ReplacesMaximalSubparts) {
  const RepairCase cases[] = {
      {"empty", "", ""},
      {"ascii", "plain {\"json\": 1}", "plain {\"json\": 1}"},
      {"valid multibyte",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80", kFffd},
      {"continuations", "\x80\xBF", kFffd + kFffd},
      {"truncated 2-byte", "\xC3", kFffd},
      {"truncated 3-byte after 1", "\xE2", kFffd},
      {"truncated 3-byte after 2", "\xE2\x82", kFffd},
      {"truncated 4-byte before ascii",
       "\xF0\x9F\x98"
       "A",
       kFffd + "A"},
      {"truncated 4-byte after 1", "\xF0", kFffd},
      {"truncated 4-byte after 2", "\xF0\x9F", kFffd},
      {"truncated then valid", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
      {"overlong C0", "\xC0\xAF", kFffd + kFffd},
      {"overlong C1", "\xC1\xBF", kFffd + kFffd},
      {"overlong 3-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"lead F5", "\xF5\x80", kFffd + kFffd},
      {"byte FF", "\xFF", kFffd},
      {"ascii both sides",
       "ab\xC3"
       "cd\x80"
       "ef",
       "ab" + kFffd + "cd" + kFffd + "ef"},
      {"two leads", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.input;
    repairUtf8(bytes);
    EXPECT_EQ(bytes, c.repaired);
    // The validator must agree with repair: input is valid exactly when repair leaves it
    // unchanged.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired);
    EXPECT_TRUE(isValidUtf8(bytes));
  }
}

// Puts the bad byte at every offset of a run longer than a few machine
// words, so it lands before, inside and after each word-sized chunk.
TEST(RepairUtf8, FindsBadByteAnywhereInLongAsciiRun) {
  // 70 bytes, with offsets from 0 to 70 inclusive. Each bad sequence, the truncated 4-byte one
  // included, is expected to become exactly one replacement.
  const std::string run(70, 'a');
  for (std::string_view bad : {"\x80", "\xC3", "\xF0\x9F\x98", "\xFF"}) {
    for (size_t offset = 0; offset <= run.size(); ++offset) {
      SCOPED_TRACE(testing::Message() << "offset " << offset);
      std::string bytes = run;
      bytes.insert(offset, bad);
      EXPECT_FALSE(isValidUtf8(bytes));
      repairUtf8(bytes);
      EXPECT_EQ(bytes, run.substr(0, offset) + kFffd + run.substr(offset));
    }
  }
}

TEST(RepairUtf8, LeavesValidTextInPlace) {
  const std::string euro = "\xE2\x82\xAC";
  for (size_t offset = 0; offset <= 40; ++offset) {
    SCOPED_TRACE(testing::Message() << "offset " << offset);
    std::string bytes(40, 'x');
    bytes.insert(offset, euro);
    const std::string before = bytes;
    const char* data = bytes.data();
    repairUtf8(bytes);
    EXPECT_EQ(bytes, before);
    // The same buffer pointer shows that valid text is neither copied nor reallocated.
    EXPECT_EQ(bytes.data(), data);
  }
}

TEST(IsValidUtf8, AcceptsEveryScalarValueAndNothingElse) {
  // Every value that fits in the 21 bits a 4-byte form carries, at each length from its shortest
  // up to 4. Only the shortest form of a scalar value may be valid; surrogates and values above
  // 0x10FFFF never are.
  for (char32_t c = 0; c <= 0x1FFFFF; ++c) {
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    for (int length = shortestLength(c); length <= 4; ++length) {
      const bool expected = scalar && length == shortestLength(c);
      if (isValidUtf8(encode(c, length)) != expected) {
        ADD_FAILURE() << "U+" << std::hex << uint32_t(c) << " in " << length
                      << " bytes";
        // Stops at the first mismatch, since a broken validator would otherwise add failures by
        // the million.
        return;
      }
    }
  }
}

struct BlankCase {
  std::string_view name;
  std::string_view line;
  bool blank;
};

TEST(IsBlank, JudgesEachCharacterByItsFirstCodePoint) {
  // The cases expect a combining mark, spacing mark or ZWJ after a space or no-break space to
  // leave the line blank. A mark after tab, LF or the line separator, or standing alone, makes it
  // not blank, and so do the byte order mark and the zero width space.
  const BlankCase cases[] = {
      {"empty", "", true},
      {"space and tab", " \t", true},
      {"CR", "\r", true},
      {"CRLF", "\r\n", true},
      {"NEL", "\u0085", true},
      {"no-break space", "\u00A0", true},
      {"ogham space", "\u1680", true},
      {"line separator", "\u2028", true},
      {"ideographic space", "\u3000", true},
      {"long run of spaces",
       std::string_view("                                 "
                        "                             "),
       true},
      {"space with acute", " \u0301", true},
      {"space with two marks", " \u0301\u0308 ", true},
      {"no-break space with acute", "\u00A0\u0301", true},
      {"space with spacing mark", " \u0903", true},
      {"space with ZWJ", " \u200D", true},
      {"tab with acute", "\t\u0301", false},
      {"LF with acute", "\n\u0301", false},
      {"line separator with acute", "\u2028\u0301", false},
      {"acute alone", "\u0301", false},
      {"space then letter", " x", false},
      {"braces", "{}", false},
      {"byte order mark", "\uFEFF", false},
      {"zero width space", "\u200B", false},
      {"space ZWJ letter", " \u200Dx", false},
      {"space then letter between mark ranges", " \u05D0", false},
      {"letter after long run",
       std::string_view("                        "
                        "                x"),
       false},
  };
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBlank(c.line), c.blank);
  }
}

struct ExcerptCase {
  std::string_view name;
  std::string_view body;
  size_t limit;
  std::string excerpt;
};

TEST(Excerpt, CutsRepairsAndTrims) {
  // The limit counts bytes, and the cut comes before repair and trimming. A cut inside a multibyte
  // character leaves a truncated sequence that becomes one replacement. That replacement is not
  // white space, so it survives the trim, as with the ideographic space cut at 3 bytes. npos means
  // no cut, and white space inside the text is kept.
  const ExcerptCase cases[] = {
      {"shorter than limit", "hello", 10, "hello"},
      {"exact cut", "hello world", 5, "hello"},
      {"cut after a space", "hello world", 6, "hello"},
      {"no limit", "hello", std::string_view::npos, "hello"},
      {"zero limit", "hello", 0, ""},
      {"empty body", "", 10, ""},
      {"2-byte character at the limit", "ab\xC3\xA9", 3, "ab" + kFffd},
      {"4-byte character at the limit", "\xF0\x9F\x98\x80", 2, kFffd},
      {"white space cut at the limit", "x\u3000", 3, "x" + kFffd},
      {"blank lines around", "\n\r\n  text \n\n", 100, "text"},
      {"paragraph separators", "\u2029text\u2029", 100, "text"},
      {"unicode spaces", "\u00A0\u0085\u3000text\u205F\u1680\u2000", 100,
       "text"},
      {"inner white space kept", "a \n\u2028 b", 100, "a \n\u2028 b"},
      {"invalid inside",
       "a\xFF\xC0\xAF"
       "b",
       100, "a" + kFffd + kFffd + kFffd + "b"},
      {"invalid at the edges", "\x80 x \xE2\x80", 100, kFffd + " x " + kFffd},
      {"blanks only", " \t\r\n\u2028\u2029\u00A0 ", 100, ""},
      {"format characters kept", "\uFEFFx\u200B", 100, "\uFEFFx\u200B"},
  };
  for (const ExcerptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = excerpt(c.body, c.limit);
    EXPECT_EQ(got, c.excerpt);
    EXPECT_TRUE(isValidUtf8(got));
  }
}

}  // namespace
}  // namespace tessaril::text

namespace tessaril::text {
namespace {

TEST(Excerpt, ConcealsTheTokenEvenAcrossTheCut) {
  const std::string token = "tok-0123456789";
  EXPECT_EQ(excerpt("<p>Bearer " + token + "</p>", 300, token),
            "<p>Bearer [token]</p>");
  // The token straddles byte 20: it is replaced before the cut.
  const std::string body = std::string(15, 'x') + token + " tail";
  // 15 bytes of x plus [toke make up the 20.
  EXPECT_EQ(excerpt(body, 20, token), std::string(15, 'x') + "[toke");
  // An empty token conceals nothing: the result is the same as with no token at all.
  EXPECT_EQ(excerpt(body, 20, ""), excerpt(body, 20));
}

TEST(Conceal, FindsTheSecretInEveryFormJsonGivesIt) {
  const std::string secret = R"(a/b"c\d-long)";
  struct Case {
    std::string text, all, json;
  };
  // conceal is expected to find the secret raw, JSON-escaped, and with the slash escaped as well.
  // concealInJson is expected to find only the form with the quote and the backslash escaped.
  const std::vector<Case> cases = {
      {"x a/b\"c\\d-long y", "x [token] y", "x a/b\"c\\d-long y"},
      {R"(x a/b\"c\\d-long y)", "x [token] y", "x [token] y"},
      {R"(x a\/b\"c\\d-long y)", "x [token] y", R"(x a\/b\"c\\d-long y)"},
      {"nothing here", "nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    std::string all = c.text, json = c.text;
    conceal(all, secret);
    concealInJson(json, secret);
    EXPECT_EQ(all, c.all) << c.text;
    EXPECT_EQ(json, c.json) << c.text;
  }
  // A secret too short to tell from ordinary text leaves an answer whole.
  std::string answer = R"({"id":1,"result":1})";
  concealInJson(answer, "1");
  EXPECT_EQ(answer, R"({"id":1,"result":1})");
}

}  // namespace
}  // namespace tessaril::text
