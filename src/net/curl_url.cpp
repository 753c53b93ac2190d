#include "net/curl_url.hpp"

#include "net/curl_api.hpp"

namespace nuvex::net {

namespace {

const CurlApi* loaded_curl() {
  auto api = curl_api();
  return api ? *api : nullptr;
}

}  // namespace

// Only a handle made by a loaded libcurl is ever non-null, so the members
// below may take the table for granted once `h` is set.
CurlUrl::CurlUrl() : h(nullptr) {
  if (const CurlApi* api = loaded_curl()) h = api->url();
}

CurlUrl::~CurlUrl() {
  if (h) (*curl_api())->url_cleanup(h);
}

CURLUcode CurlUrl::set(CURLUPart part, const std::string& text, unsigned flags) {
  if (!h) return CURLUE_BAD_HANDLE;
  return (*curl_api())->url_set(h, part, text.c_str(), flags);
}

CURLUcode CurlUrl::clear(CURLUPart part) {
  if (!h) return CURLUE_BAD_HANDLE;
  return (*curl_api())->url_set(h, part, nullptr, 0);
}

std::optional<std::string> CurlUrl::get(CURLUPart part, unsigned flags) const {
  if (!h) return std::nullopt;
  const CurlApi& api = **curl_api();
  char* out = nullptr;
  if (api.url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  api.free(out);
  return s;
}

std::string url_strerror(CURLUcode code) {
  auto api = curl_api();
  if (!api) return api.error().message();
  return (*api)->url_strerror(code);
}

}  // namespace nuvex::net
