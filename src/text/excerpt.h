// Excerpts of message bodies for diagnostics: short, valid UTF-8, trimmed,
// and never holding the token. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::text {

// The first `limit` bytes of `body`, with ill-formed sequences (including a
// character cut at the limit) replaced by U+FFFD and white space trimmed at
// both ends. Always valid UTF-8; never reads past `limit` bytes of `body`.
std::string excerpt(std::string_view body, std::size_t limit);

// The same excerpt with `secret` concealed first (see conceal.h), so that
// a server page that echoes the request's headers cannot put the token into
// a diagnostic; an occurrence that straddles the limit is replaced as well.
std::string excerpt(std::string_view body, std::size_t limit,
                    std::string_view secret);

}  // namespace tessaril::text
