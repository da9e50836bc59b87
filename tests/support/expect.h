// Small pieces shared by the end-to-end tests: the bridge's error reply as
// it must appear on standard output, and whether this build runs under a
// sanitizer (which makes the bridge slower and its memory meaningless).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessaril::test {

// The error reply for `id` (compact JSON text); `message` is pasted as is,
// so it must already be escaped for JSON.
inline std::string reply(std::string_view id, int code,
                         std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + "\"}}";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif
#else
inline constexpr bool kInstrumented = false;
#endif

// A wait sized for moving a great deal of data (hundreds of megabytes,
// thousands of requests) through the plain build, scaled for this build:
// an instrumented bridge and server do the same work several times more
// slowly, the more so on a busy machine. Only the patience scales; what
// the test asserts stays the same.
inline constexpr int kSlowdown = kInstrumented ? 4 : 1;
template <class Rep, class Period>
constexpr auto patience(std::chrono::duration<Rep, Period> plain) {
  return plain * kSlowdown;
}

}  // namespace tessaril::test
