#include "cli/commands/update/release.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "net/loopback_host.hpp"

namespace nuvex::cli::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  // A peer address is numeric; an IPv4 peer on a dual-stack socket reads "::ffff:127.0.0.1".
  if (base::ascii_lower(address).starts_with("::ffff:")) address.remove_prefix(7);
  return net::is_loopback_host(address);
}

std::optional<std::string> loopback_origin(std::string_view url) {
  const std::string lower = base::ascii_lower(url);
  std::size_t scheme_end = 0;
  if (lower.starts_with("http://")) {
    scheme_end = 7;
  } else if (lower.starts_with("https://")) {
    scheme_end = 8;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host != "[::1]") return std::nullopt;
  } else {
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!net::is_loopback_host(host)) return std::nullopt;
  }
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535))
    return std::nullopt;
  return std::string(url.substr(0, scheme_end)) + std::string(rest);
}

base::Result<ReleaseSettings> with_host_overrides(ReleaseSettings settings) {
  auto apply = [&](const char* name, std::string& host) -> base::Result<void> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    auto origin = loopback_origin(value);
    if (!origin)
      return base::fail(std::string(name) + " may only name a loopback host (127.0.0.1, ::1 or localhost): " + value);
    host = std::move(*origin);
    settings.loopback_only = true;
    return {};
  };
  NUVEX_TRY(apply("NUVEX_UPDATE_HOST", settings.release_host));
  NUVEX_TRY(apply("NUVEX_UPDATE_API_HOST", settings.api_host));
  return settings;
}

}  // namespace nuvex::cli::update
