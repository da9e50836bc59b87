// Fuzzes what the bridge does with a server's answer: the strict answer
// reader that turns a body into one compact line, and the excerpt that
// quotes a body that is not JSON in a diagnostic. The reader must agree with
// the DOM parser on what is JSON and on what it holds, and its line must be
// one line, no longer than the body, with "/" unescaped, and read back as
// itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/answer.h"
#include "oracle.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace {

// Kept from input to input, as an event loop keeps its own: what one
// document leaves in it must not change how the next reads.
tessaril::json::Parser& parser() {
  static tessaril::json::Parser kept;
  return kept;
}

namespace dom = simdjson::dom;
using tessaril::fuzz::fail;
using tessaril::fuzz::sameValue;
using tessaril::json::Answer;

constexpr std::size_t kExcerptBytes = 300;

// What the relay and the check read from an answer, for repeated members
// the last one.
struct Expected {
  bool resultIsObject = false;
  std::optional<std::string_view> protocolVersion;
  std::optional<std::size_t> toolCount;
};

Expected expectedFields(dom::element root) {
  Expected e;
  dom::object top;
  if (root.get_object().get(top)) return e;
  std::optional<dom::element> result;
  for (auto member : top) {
    if (member.key == "result") result = member.value;
  }
  dom::object fields;
  if (!result || result->get_object().get(fields)) return e;
  e.resultIsObject = true;
  for (auto member : fields) {
    if (member.key == "protocolVersion") {
      std::string_view version;
      e.protocolVersion.reset();
      // A string with half a surrogate pair is kept in the text but is no
      // version the bridge sends back.
      if (!member.value.get_string().get(version) &&
          version.find(tessaril::fuzz::kHalfMarker) == std::string_view::npos) {
        e.protocolVersion = version;
      }
    } else if (member.key == "tools") {
      dom::array tools;
      e.toolCount.reset();
      if (!member.value.get_array().get(tools)) {
        std::size_t count = 0;
        for (auto tool : tools) {
          static_cast<void>(tool);
          ++count;
        }
        e.toolCount = count;
      }
    }
  }
  return e;
}

// Unicode White_Space.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `p` in valid UTF-8.
char32_t decodeAt(std::string_view s, std::size_t p) {
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned char>(s[p + k]);
  };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (b(0) < 0xF0) {
    return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  }
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
         (b(3) & 0x3F);
}

void checkExcerpt(const std::string& body) {
  const std::string cut = tessaril::text::excerpt(body, kExcerptBytes);
  if (!tessaril::text::isValidUtf8(cut)) {
    fail("excerpt is not valid UTF-8", cut);
  }
  if (cut.size() > kExcerptBytes * 3) fail("excerpt too long", cut);
  if (!cut.empty()) {
    std::size_t last = cut.size() - 1;
    while ((static_cast<unsigned char>(cut[last]) & 0xC0) == 0x80) --last;
    if (isWhiteSpace(decodeAt(cut, 0)) || isWhiteSpace(decodeAt(cut, last))) {
      fail("excerpt starts or ends with white space", cut);
    }
  }
  // Only the first bytes count; a heap copy that ends there lets the
  // address sanitizer see any read beyond them.
  const std::size_t n = std::min(body.size(), kExcerptBytes);
  const auto head = std::make_unique<char[]>(n);
  std::memcpy(head.get(), body.data(), n);
  if (tessaril::text::excerpt({head.get(), n}, kExcerptBytes) != cut) {
    fail("excerpt depends on bytes past its limit", body);
  }
}

void checkText(const std::string& text, const std::string& body) {
  // Repair may grow a byte into three; compaction never grows.
  std::string repaired(body);
  tessaril::text::repairUtf8(repaired);
  if (text.size() > repaired.size())
    fail("compact text longer than the body", body);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r')
      fail("compact text has a line break", text);
    // Backslashes occur only in escapes, which are read in pairs here so
    // that an escaped backslash before "/" is not mistaken for "\/".
    if (text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '/') {
        fail("compact text escapes \"/\"", text);
      }
      ++i;
    }
  }
  const Answer reread = tessaril::json::readAnswer(
      tessaril::json::Padded(std::string(text)), parser());
  if (!reread.valid || reread.text != text) {
    fail("compact text does not read back as itself", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static tessaril::fuzz::Oracle oracle(/*lenient=*/true);
  const std::string body(reinterpret_cast<const char*>(data), size);
  const tessaril::json::Padded padded(body);
  const Answer answer = tessaril::json::readAnswer(padded, parser());
  checkExcerpt(body);

  const bool parsed = oracle.parse(0, body);
  const dom::element root = oracle.root(0);
  const bool valid = parsed && (root.is_object() || root.is_array());
  if (answer.valid != valid) {
    fail(valid ? "rejects a valid answer" : "accepts an invalid answer", body);
  }
  if (!valid) {
    if (!answer.text.empty() || answer.resultIsObject ||
        answer.protocolVersion || answer.toolCount) {
      fail("an invalid answer reports something", body);
    }
    return 0;
  }

  const Expected want = expectedFields(root);
  if (answer.resultIsObject != want.resultIsObject ||
      answer.protocolVersion != want.protocolVersion ||
      answer.toolCount != want.toolCount) {
    fail("answer fields differ from the DOM reading", body);
  }
  checkText(answer.text, body);
  if (!oracle.parse(1, answer.text) || !sameValue(oracle.root(1), root)) {
    fail("compact text differs from the DOM reading", body);
  }
  return 0;
}
