// The JSON reader's working memory: the buffers a parse needs, kept for the
// next document so that a message costs no allocation of them. Every reader
// of this folder takes one. Not thread-safe: each thread or event loop that
// reads JSON owns one and hands it to the reads it makes. Making one costs
// nothing until its first parse.
#pragma once

#include <memory>

namespace tessaril::json {

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // The JSON library's own parser, known to this folder alone; made on
  // first use.
  struct Buffers;
  Buffers& buffers();

 private:
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace tessaril::json
