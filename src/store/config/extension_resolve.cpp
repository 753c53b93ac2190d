#include "store/config/extension_resolve.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "store/config/env_substitution.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {

namespace {

using Vars = std::map<std::string, std::string>;

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(base::to_upper(name).c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// `envs` with every name of `lookups` it lacks filled in, then cleared of
// disallowed names (a looked-up value must not bring one back in): the map
// the resolved record carries and substitutes from.
ExtensionResult<config::Envs> gather_vars(Vars envs, const std::vector<std::string>& lookups,
                                          const config::Config& store) {
  for (const auto& name : lookups) {
    if (envs.contains(name)) continue;
    if (auto value = process_env(name)) {
      envs.emplace(name, std::move(*value));
      continue;
    }
    auto secret = store.get_secret<std::string>(name);
    if (!secret)
      return std::unexpected(
          ExtensionError::config("Failed to fetch secret '" + name + "' from config: " + secret.error().display()));
    envs.emplace(name, std::move(*secret));
  }
  return config::Envs(std::move(envs));
}

}  // namespace

ExtensionResult<ExtensionConfig> resolve_extension(const ExtensionConfig& config, const Config& store) {
  using Stdio = config::ExtensionConfig::Stdio;
  using StreamableHttp = config::ExtensionConfig::StreamableHttp;

  if (const auto* stdio = config.as<Stdio>()) {
    Stdio out = *stdio;
    auto vars = NUVEX_TRY(gather_vars(out.envs.get_env(), out.env_keys, store));
    if (out.cwd) out.cwd = substitute_env_vars(*out.cwd, vars.get_env());
    out.envs = std::move(vars);
    out.env_keys.clear();
    return config::ExtensionConfig(std::move(out));
  }

  if (const auto* http = config.as<StreamableHttp>()) {
    StreamableHttp out = *http;
    auto lookups = out.env_keys;
    if (out.client_secret_key) lookups.push_back(*out.client_secret_key);
    auto vars = NUVEX_TRY(gather_vars(out.envs.get_env(), lookups, store));
    out.uri = substitute_env_vars(out.uri, vars.get_env());
    for (auto& [name, value] : out.headers) value = substitute_env_vars(value, vars.get_env());
    if (out.socket) out.socket = substitute_env_vars(*out.socket, vars.get_env());
    if (out.client_id) out.client_id = substitute_env_vars(*out.client_id, vars.get_env());
    out.envs = std::move(vars);
    out.env_keys.clear();
    return config::ExtensionConfig(std::move(out));
  }

  return config;
}

}  // namespace nuvex::config
