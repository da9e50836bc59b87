// What the files of this folder share of the HTTP client library: the
// library's own forms of a parsed URL and of header lines. Included only
// inside src/link/.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "link/header_lines.h"
#include "link/url.h"

#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80 or later is needed (CURLOPT_PREREQFUNCTION)"
#endif

namespace tessaril::link {

// Once per process, before any other call into the library.
void initCurl();

struct Url::Parsed {
  std::string text;
  CURLU* handle = nullptr;
  std::optional<std::string> scheme, host;
  ~Parsed() { curl_url_cleanup(handle); }
};

struct HeaderLines::Built {
  curl_slist* list = nullptr;
  ~Built() { curl_slist_free_all(list); }
};

}  // namespace tessaril::link
