#include "provider_types/session_context/session_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/http_error.hpp"

namespace nuvex::session_context {

const base::TaskLocal<std::string> SESSION_ID{};

namespace {

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Tab and bytes of 128 and above are allowed; other control bytes could end
// the header line on the wire.
bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

base::Error invalid_header_value(const net::HttpRequest& request, std::string_view header_name) {
  net::HttpError error;
  error.kind = net::HttpError::Kind::Builder;
  error.url = request.url;
  error.message = fmt::format("invalid HTTP header value for {}", header_name);
  std::string message = error.message;
  return base::Error::of(std::move(error), std::move(message));
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> current_session_id() { return SESSION_ID.current(); }

base::Result<void> RequestHook::apply(net::HttpRequest& request) const {
  std::erase_if(request.headers,
                [&](const auto& header) { return base::equal_ignoring_ascii_case(header.first, header_name_); });
  const std::string* id = SESSION_ID.get();
  if (id == nullptr) return {};
  if (!is_header_value(*id)) return std::unexpected(invalid_header_value(request, header_name_));
  request.headers.emplace_back(header_name_, *id);
  return {};
}

std::shared_ptr<const RequestHook> session_id_request_builder() {
  return std::make_shared<const RequestHook>(std::string(SESSION_ID_HEADER));
}

std::shared_ptr<const RequestHook> session_id_request_builder_with_header_override(
    std::optional<std::string_view> header_name) {
  if (!header_name) return session_id_request_builder();
  if (!is_header_name(*header_name)) return nullptr;
  return std::make_shared<const RequestHook>(base::ascii_lower(*header_name));
}

std::string session_user() {
  if (auto user = utf8_env("USER")) return std::move(*user);
  if (auto logname = utf8_env("LOGNAME")) return std::move(*logname);
  return "unknown";
}

}  // namespace nuvex::session_context
