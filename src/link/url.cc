/*
 * Parses a URL once with libcurl's own URL parser and keeps the result in a shared, immutable
 * Parsed: the text as given, the parser's handle, and the scheme and host read back from it.
 * UrlCache keeps the last successful parse and hands it back for the same text.
 */
#include "link/url.h"

#include <curl/curl.h>

#include "link/native.h"

namespace tessaril::link {

Url::Url(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

std::optional<Url> Url::parse(std::string_view text) {
  // The parser reads up to a NUL; a text with one inside is not a URL.
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The library's global setup must come before its first use; initCurl runs it once for the
  // process.
  initCurl();
  auto parsed = std::make_shared<Parsed>();
  parsed->text = std::string(text);
  parsed->handle = curl_url();
  if (parsed->handle == nullptr ||
      curl_url_set(parsed->handle, CURLUPART_URL, parsed->text.c_str(), 0) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  // Copies one part out of the handle and frees the library's string; a part the URL lacks gives
  // nothing.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed->handle, which, &value, 0) != CURLUE_OK ||
        value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  parsed->scheme = part(CURLUPART_SCHEME);
  parsed->host = part(CURLUPART_HOST);
  return Url(std::move(parsed));
}

std::optional<Url> UrlCache::parse(std::string_view text) {
  {
    os::MutexLock hold(&mutex_);
    if (last_ && last_->text() == text) return last_;
  }
  // Parsed outside the lock: another thread's lookup need not wait for it.
  std::optional<Url> url = Url::parse(text);
  // Failed parses are never cached, so a text that is not a URL is parsed again on each call.
  if (url) {
    os::MutexLock hold(&mutex_);
    last_ = url;
  }
  return url;
}

const std::string& Url::text() const { return parsed_->text; }
std::optional<std::string> Url::scheme() const { return parsed_->scheme; }
std::optional<std::string> Url::host() const { return parsed_->host; }

}  // namespace tessaril::link
