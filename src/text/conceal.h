// Keeping the token out of everything the bridge writes. Pure functions;
// any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::text {

inline constexpr std::string_view kConcealed = "[token]";

// Replaces every occurrence of `secret` in `text` by "[token]": as written,
// and as JSON text carries it ('"' and '\' escaped, '/' escaped or not).
// `secret` holds visible ASCII only. Costs one search per form the secret
// can take, and no copy when it does not occur.
void conceal(std::string& text, std::string_view secret);

// The same for compact JSON as the bridge writes it, where strings are
// escaped one way only: one search. A secret shorter than 8 characters is
// left alone here: it would be found in ordinary text (a token "1" in
// every id), and replacing it there would corrupt the answer.
void concealInJson(std::string& text, std::string_view secret);

}  // namespace tessaril::text
