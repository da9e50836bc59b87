// A URL parsed once, by the HTTP client's own parser. The parse that was
// vetted is the one the exchange connects to, so no second parser can read
// a different host into it. Immutable; copies share the parse; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/mutex.h"

namespace tessaril::link {

class Url {
 public:
  // Nothing when the text is not a URL.
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const;  // exactly as given
  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;

  // The HTTP client's form of the parse, for the exchanges of this folder.
  struct Parsed;
  const Parsed& parsed() const { return *parsed_; }

 private:
  explicit Url(std::shared_ptr<const Parsed> parsed);
  std::shared_ptr<const Parsed> parsed_;
};

// The last URL parsed, given again for the same text: nearly every message
// names the same endpoint, and a parse costs more than the rest of
// resolving it. Thread-safe.
class UrlCache {
 public:
  std::optional<Url> parse(std::string_view text) EXCLUDES(mutex_);

 private:
  os::Mutex mutex_;
  // Immutable once made; copies share it.
  std::optional<Url> last_ GUARDED_BY(mutex_);
};

}  // namespace tessaril::link
