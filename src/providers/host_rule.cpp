#include "providers/host_rule.hpp"

#include <fmt/format.h>

#include "net/loopback_host.hpp"
#include "net/url.hpp"

namespace nuvex::providers {

base::Result<void> require_https_unless_loopback(std::string_view url, std::string_view setting) {
  auto parsed = net::Url::parse(url, {.any_scheme = true});
  if (!parsed || parsed->scheme() != "http") return {};
  if (auto host = parsed->host(); host && net::is_loopback_host(*host)) return {};
  return base::fail(fmt::format("{} must use HTTPS unless it targets loopback", setting));
}

}  // namespace nuvex::providers
