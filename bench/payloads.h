// Message and answer texts for the benchmarks, shaped like the traffic
// between an agent, the bridge and the browser, so that both the
// micro-benchmarks and the end-to-end benchmark measure the same bytes.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaril::bench {

// A tools/call request line of about 300 bytes. The end-to-end server reads
// `delayMs` and `bytes` from its arguments: wait that long before answering,
// answer with an image of that many base64 characters.
std::string toolsCall(std::int64_t id, int delayMs = 0, std::size_t bytes = 0);

std::string initializeRequest(std::int64_t id);
std::string initializedNotification();

// `count` base64 characters of pseudo-random data, each "/" written as "\/"
// as some servers do, ready to go between the quotes of a JSON string.
// The same count gives the same text.
std::string escapedBase64(std::size_t count);

// A tools/call answer with one image whose data is `escapedData`.
std::string imageAnswer(std::string_view id, std::string_view escapedData);

// The text of that answer before and after the data, for a server that
// sends the data from where it lies.
struct AnswerFrame {
  std::string before, after;
};
AnswerFrame imageAnswerFrame(std::string_view id);

// A tools/call answer with one short text, of about `size` bytes.
std::string textAnswer(std::string_view id, std::size_t size = 0);

}  // namespace tessaril::bench
