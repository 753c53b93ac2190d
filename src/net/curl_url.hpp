#pragma once

// An owned libcurl URL handle: parsing, resolving and taking URLs apart with
// the same parser the transfers use, so checks and requests never disagree.
// libcurl is loaded on the first construction (see net/curl_api.hpp); when it
// cannot be loaded the handle is null and every `set` fails.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace nuvex::net {

class CurlUrl {
 public:
  CurlUrl();
  ~CurlUrl();
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLUcode set(CURLUPart part, const std::string& text, unsigned flags = 0);
  // Removes `part` from the URL.
  CURLUcode clear(CURLUPart part);
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

  // Null when libcurl could not be loaded or could not allocate.
  CURLU* h;
};

// libcurl's text for a URL error; when libcurl could not be loaded, the
// reason it could not.
std::string url_strerror(CURLUcode code);

}  // namespace nuvex::net
