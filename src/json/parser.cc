/*
 * Makes a Parser's library buffers on first use and keeps them for every later parse through it.
 */
#include "json/parser.h"

#include "json/walk.h"

namespace tessaril::json {

// Defaulted here, where walk.h completes Buffers, so the unique_ptr can delete it.
Parser::Parser() = default;
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Parser::Buffers& Parser::buffers() {
  if (!buffers_) buffers_ = std::make_unique<Buffers>();
  return *buffers_;
}

}  // namespace tessaril::json
