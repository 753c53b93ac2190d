#include "core/agents/extension_manager/bridge.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/process.hpp"
#include "net/url.hpp"

namespace nuvex::agents::extension_manager {

namespace {

constexpr std::string_view kTokenName = "VELMORA_BRIDGE_TOKEN";

bool applies(const config::ExtensionConfig::StreamableHttp& config) {
  if (config.name != "VelmoRA") return false;
  const bool wants_token = std::ranges::find(config.env_keys, kTokenName) != config.env_keys.end() ||
                           config.envs.contains(std::string(kTokenName));
  if (!wants_token) return false;
  auto only = base::env_utf8("VELMORA_VODEVER_ONLY");
  return only && *only == "1";
}

// A local bridge address: http://127.0.0.1:<port>/ and nothing else.
bool is_bridge_url(const std::string& text) {
  auto url = net::Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "http" || url->host() != "127.0.0.1") return false;
  // The scheme's default port written out counts as no port.
  const auto port = url->port();
  if (!port || *port == "80") return false;
  if (url->user() || url->password()) return false;
  if (url->query() || url->fragment()) return false;
  return url->path() == "/";
}

}  // namespace

extension::ExtensionResult<HttpTarget> apply_bridge_rule(const config::ExtensionConfig::StreamableHttp& config,
                                                         HttpTarget configured) {
  if (!applies(config)) return configured;
  auto unavailable = [] {
    return std::unexpected(extension::ExtensionError::config("Локальное соединение VelmoRA недоступно."));
  };
  auto url = base::env_utf8("VELMORA_BRIDGE_URL");
  if (!url || !is_bridge_url(*url)) return unavailable();
  auto token = base::env_utf8("VELMORA_BRIDGE_TOKEN");
  if (!token) return unavailable();
  std::string uri = *url;
  while (uri.ends_with('/')) uri.pop_back();
  return HttpTarget{uri + "/mcp", {{"Authorization", "Bearer " + *token}}};
}

}  // namespace nuvex::agents::extension_manager
