// The line splitter of the message loop, fed the way a pipe delivers input:
// in reads that end anywhere, a line feed or a CR LF or a UTF-8 sequence
// included.
#include "driver/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaril::driver {
namespace {

struct ChunkCase {
  const char* name;
  std::vector<std::string> reads;  // what each read returns
  std::vector<std::string> lines;
};

// Writes each piece into a pipe only once the reader has taken everything
// before it, so that every read returns exactly that piece.
std::vector<std::string> readAll(const std::vector<std::string>& reads) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  LineReader reader(ends[0]);
  std::vector<std::string> lines;
  auto takeAll = [&] {
    while (auto line = reader.take()) lines.push_back(line->bytes());
  };
  for (const std::string& piece : reads) {
    EXPECT_EQ(write(ends[1], piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
    EXPECT_TRUE(reader.readSome());
    takeAll();
  }
  close(ends[1]);
  EXPECT_FALSE(reader.readSome());
  EXPECT_TRUE(reader.ended());
  takeAll();
  close(ends[0]);
  return lines;
}

TEST(LineReader, JoinsLinesAcrossReads) {
  const ChunkCase cases[] = {
      {"line split in three", {"{\"a\"", ":1", "}\n"}, {"{\"a\":1}"}},
      {"two lines, one read", {"a\nb\n"}, {"a", "b"}},
      {"CR LF split", {"a\r", "\nb\r\n"}, {"a", "b"}},
      {"CR alone stays", {"a\rb\n"}, {"a\rb"}},
      {"empty lines count", {"\n\n", "x\n"}, {"", "", "x"}},
      {"last line without LF", {"a\n", "b"}, {"a", "b"}},
      {"last line split, no LF", {"ab", "cd"}, {"abcd"}},
      {"UTF-8 split", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
      {"ill-formed byte",
       {"a\xFF", "b\n"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"nothing at all", {}, {}},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(readAll(c.reads), c.lines) << c.name;
  }
}

TEST(LineReader, TakesALineLongerThanOneRead) {
  const std::string big(3 << 20, 'x');  // three times the read buffer
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  LineReader reader(ends[0]);
  std::optional<json::Padded> line;
  std::size_t written = 0;
  const std::string all = big + "\nnext\n";
  while (!line) {
    // Feed the pipe a page at a time while the reader drains it.
    if (written < all.size()) {
      const auto n = write(ends[1], all.data() + written,
                           std::min<std::size_t>(4096, all.size() - written));
      ASSERT_GT(n, 0);
      written += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(reader.readSome());
    line = reader.take();
  }
  EXPECT_EQ(line->bytes(), big);
  while (written < all.size()) {
    const auto n = write(ends[1], all.data() + written, all.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
  close(ends[1]);
  std::vector<std::string> rest;
  for (bool more = true; more;) {
    more = reader.readSome();
    while (auto next = reader.take()) rest.push_back(next->bytes());
  }
  EXPECT_EQ(rest, std::vector<std::string>{"next"});
  close(ends[0]);
}

}  // namespace
}  // namespace tessaril::driver
