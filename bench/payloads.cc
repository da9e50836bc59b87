/*
 * Builds the benchmarks' JSON-RPC texts by concatenation: tools/call requests padded to a fixed
 * size, the initialize request and notification, and answers holding either a short text or a
 * large base64 image. imageAnswer places escapedBase64's output between the two halves from
 * imageAnswerFrame, so a server sending the frame and the data separately produces the same bytes
 * as one sending the whole answer.
 */
#include "payloads.h"

namespace tessaril::bench {

std::string toolsCall(std::int64_t id, int delayMs, std::size_t bytes) {
  const std::string ids = std::to_string(id);
  std::string line = R"({"jsonrpc":"2.0","id":)" + ids +
                     R"(,"method":"tools/call","params":{"name":"browser_)"
                     R"(navigate","arguments":{"url":"https://example.com/)"
                     R"(articles/2024/benchmarks?ref=agent&page=2","tab":3,)"
                     R"("waitUntil":"load","delayMs":)" +
                     std::to_string(delayMs) + R"(,"bytes":)" +
                     std::to_string(bytes) + R"(,"note":")";
  // The tail is fixed; the note fills the line up to about 300 bytes.
  const std::string tail = R"("},"_meta":{"progressToken":"p-)" + ids + "\"}}}";
  constexpr std::size_t kTypical = 300;
  const std::size_t used = line.size() + tail.size();
  // The note is padded with 'x' until the whole line is 300 bytes; when the fixed text and numbers
  // already reach 300, nothing is added and the line comes out longer.
  line.append(used < kTypical ? kTypical - used : 0, 'x');
  line += tail;
  return line;
}

std::string initializeRequest(std::int64_t id) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
}

std::string initializedNotification() {
  return R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
}

std::string escapedBase64(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(count + count / 32);
  // A fixed starting state and a linear congruential step make the same count always yield the
  // same text.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 6 bits of the state give an index from 0 to 63 into the 64-character alphabet.
    const char c = kAlphabet[state >> 58];
    // Each '/' gets a backslash before it, so the output is longer than `count` by the number of
    // slashes.
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

AnswerFrame imageAnswerFrame(std::string_view id) {
  AnswerFrame frame;
  frame.before.append(R"({"jsonrpc":"2.0","id":)");
  frame.before.append(id);
  frame.before.append(
      R"(,"result":{"content":[{"type":"image","mimeType":"image/png",)"
      R"("data":")");
  // `before` ends at the opening quote of the data string; `after` closes that string and the rest
  // of the answer.
  frame.after = R"("}],"isError":false}})";
  return frame;
}

std::string imageAnswer(std::string_view id, std::string_view escapedData) {
  const AnswerFrame frame = imageAnswerFrame(id);
  std::string answer;
  // Reserving the exact total avoids reallocation while a multi-megabyte answer is assembled.
  answer.reserve(frame.before.size() + escapedData.size() + frame.after.size());
  answer.append(frame.before).append(escapedData).append(frame.after);
  return answer;
}

std::string textAnswer(std::string_view id, std::size_t size) {
  std::string answer = std::string(R"({"jsonrpc":"2.0","id":)").append(id) +
                       R"(,"result":{"content":[{"type":"text","text":"ok)";
  const std::string tail = R"("}],"isError":false}})";
  const std::size_t used = answer.size() + tail.size();
  // The text "ok" is padded with '.' until the answer is `size` bytes; with the default of 0, no
  // padding is added.
  answer.append(used < size ? size - used : 0, '.');
  answer += tail;
  return answer;
}

}  // namespace tessaril::bench
