#include "aws/endpoint.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "net/loopback_host.hpp"

namespace nuvex::aws {

std::string url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

base::Result<std::string> checked_endpoint(std::string_view url, std::string_view setting) {
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  const std::string lower = base::ascii_lower(out);
  const std::string host = url_host(out);
  if (host.empty()) return base::fail(fmt::format("{} is not an http(s) address: {}", setting, url));
  if (lower.starts_with("https://")) return out;
  if (lower.starts_with("http://")) {
    if (net::is_loopback_host(host)) return out;
    return base::fail(fmt::format("{} may use plain http only on the loopback interface: {}", setting, url));
  }
  return base::fail(fmt::format("{} is not an http(s) address: {}", setting, url));
}

base::Result<std::string> service_endpoint(const Environment& env, std::string_view service_setting,
                                           std::string_view default_template, std::string_view region) {
  for (const std::string_view name : {service_setting, std::string_view("AWS_ENDPOINT_URL")})
    if (auto value = env.get(name)) return checked_endpoint(*value, name);
  std::string out(default_template);
  for (auto at = out.find("{region}"); at != std::string::npos; at = out.find("{region}", at + region.size()))
    out.replace(at, 8, region);
  return out;
}

}  // namespace nuvex::aws
