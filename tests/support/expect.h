// Small pieces shared by the end-to-end tests: the bridge's error reply as
// it must appear on standard output, and whether this build runs under a
// sanitizer (which makes the bridge slower and its memory meaningless).
#pragma once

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

}  // namespace tessaril::test
