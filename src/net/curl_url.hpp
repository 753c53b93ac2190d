#pragma once

// An owned libcurl URL handle: parsing, resolving and taking URLs apart with
// the same parser the transfers use, so checks and requests never disagree.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace nuvex::net {

class CurlUrl {
 public:
  CurlUrl() : h(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLUcode set(CURLUPart part, const std::string& text, unsigned flags = 0) {
    return curl_url_set(h, part, text.c_str(), flags);
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }

  // Null only when libcurl could not allocate.
  CURLU* h;
};

}  // namespace nuvex::net
