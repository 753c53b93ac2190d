#include "net/sign_in_address.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "net/loopback_host.hpp"

namespace nuvex::net {

bool is_sign_in_address(const Url& url) {
  const std::string scheme = url.scheme();
  const auto host = url.host();
  if (!host || host->empty()) return false;
  return scheme == "https" || (scheme == "http" && is_loopback_host(*host));
}

bool is_sign_in_address(std::string_view url) {
  // Any scheme parses, so that what is refused is refused for its scheme,
  // not for a parser that happens not to know it.
  auto parsed = Url::parse(url, {.any_scheme = true});
  return parsed && is_sign_in_address(*parsed);
}

base::Result<void> check_sign_in_address(std::string_view url, std::string_view what) {
  if (is_sign_in_address(url)) return {};
  return base::fail(fmt::format("{} {} must use HTTPS unless it targets loopback", what, base::debug_quoted(url)));
}

}  // namespace nuvex::net
