#include "net/url.hpp"

#include <curl/curl.h>

#include <new>
#include <utility>

#include "net/curl_api.hpp"

namespace nuvex::net {

namespace {

CURLU* curlu(void* handle) { return static_cast<CURLU*>(handle); }

// Only a loaded libcurl ever made a handle, so code that holds one may take
// the table for granted.
const CurlApi& loaded() { return **curl_api(); }

base::Error error_of(CURLUcode code) {
  std::string message = loaded().url_strerror(code);
  const auto kind = code == CURLUE_OUT_OF_MEMORY ? UrlError::Kind::OutOfMemory : UrlError::Kind::Invalid;
  return base::Error::of(UrlError{kind, message}, message);
}

base::Result<void> check(CURLUcode code) {
  if (code != CURLUE_OK) return std::unexpected(error_of(code));
  return {};
}

unsigned flags_of(UrlOptions options) { return options.any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0; }

CURLUcode set(void* handle, CURLUPart part, std::string_view text, unsigned flags) {
  if (!handle) return CURLUE_BAD_HANDLE;
  // libcurl reads a C string.
  return loaded().url_set(curlu(handle), part, std::string(text).c_str(), flags);
}

std::optional<std::string> get(void* handle, CURLUPart part, unsigned flags = 0) {
  if (!handle) return std::nullopt;
  const CurlApi& api = loaded();
  char* out = nullptr;
  if (api.url_get(curlu(handle), part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string text(out);
  api.free(out);
  return text;
}

void clear(void* handle, CURLUPart part) {
  if (handle) loaded().url_set(curlu(handle), part, nullptr, 0);
}

void* duplicate(void* handle) {
  if (!handle) return nullptr;
  CURLU* copy = loaded().url_dup(curlu(handle));
  if (!copy) throw std::bad_alloc();
  return copy;
}

void release(void* handle) {
  if (handle) loaded().url_cleanup(curlu(handle));
}

}  // namespace

base::Result<Url> Url::parse(std::string_view text, UrlOptions options) {
  auto api = curl_api();
  if (!api) {
    const std::string& message = api.error().message();
    return std::unexpected(base::Error::of(UrlError{UrlError::Kind::Unavailable, message}, message));
  }
  CURLU* handle = (*api)->url();
  if (!handle) return std::unexpected(error_of(CURLUE_OUT_OF_MEMORY));
  Url url(handle, options);
  NUVEX_TRY(check(set(url.handle_, CURLUPART_URL, text, flags_of(options))));
  return url;
}

Url::Url(const Url& other) : handle_(duplicate(other.handle_)), options_(other.options_) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), options_(other.options_) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    release(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    options_ = other.options_;
  }
  return *this;
}

Url::~Url() { release(handle_); }

std::string Url::scheme() const { return get(handle_, CURLUPART_SCHEME).value_or(""); }
std::optional<std::string> Url::user() const { return get(handle_, CURLUPART_USER); }
std::optional<std::string> Url::password() const { return get(handle_, CURLUPART_PASSWORD); }
std::optional<std::string> Url::host() const { return get(handle_, CURLUPART_HOST); }
std::optional<std::string> Url::port() const { return get(handle_, CURLUPART_PORT); }

std::optional<std::string> Url::port_unless_default() const {
  return get(handle_, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
}

std::optional<std::string> Url::port_or_default() const { return get(handle_, CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::string Url::path() const { return get(handle_, CURLUPART_PATH).value_or(""); }
std::optional<std::string> Url::query() const { return get(handle_, CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return get(handle_, CURLUPART_FRAGMENT); }

base::Result<Url> Url::join(std::string_view reference) const {
  Url out(*this);
  NUVEX_TRY(check(set(out.handle_, CURLUPART_URL, reference, flags_of(options_))));
  return out;
}

base::Result<void> Url::set_path(std::string_view path) { return check(set(handle_, CURLUPART_PATH, path, 0)); }
base::Result<void> Url::set_port(std::string_view port) { return check(set(handle_, CURLUPART_PORT, port, 0)); }

base::Result<void> Url::append_query(std::string_view field) {
  return check(set(handle_, CURLUPART_QUERY, field, CURLU_APPENDQUERY));
}

void Url::remove_user_info() {
  clear(handle_, CURLUPART_USER);
  clear(handle_, CURLUPART_PASSWORD);
}

void Url::remove_query() { clear(handle_, CURLUPART_QUERY); }
void Url::remove_fragment() { clear(handle_, CURLUPART_FRAGMENT); }

base::Result<std::string> Url::text() const {
  if (!handle_) return std::unexpected(error_of(CURLUE_BAD_HANDLE));
  const CurlApi& api = loaded();
  char* out = nullptr;
  NUVEX_TRY(check(api.url_get(curlu(handle_), CURLUPART_URL, &out, 0)));
  std::string text(out);
  api.free(out);
  return text;
}

}  // namespace nuvex::net
