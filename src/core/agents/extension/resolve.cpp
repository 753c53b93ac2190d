#include "core/agents/extension/resolve.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/agents/extension/env_substitution.hpp"
#include "store/config/config.hpp"

namespace nuvex::agents::extension {

namespace {

using Vars = std::map<std::string, std::string>;

// Variables that steer loaders, interpreters and the operating system. The
// record's reader keeps them out of `envs`; a value looked up here must not
// bring one back in.
constexpr std::string_view kDisallowedEnvVars[] = {
    // clang-format off
    "PATH", "PATHEXT", "SystemRoot", "windir", "LD_LIBRARY_PATH",
    "LD_PRELOAD", "LD_AUDIT", "LD_DEBUG", "LD_BIND_NOW", "LD_ASSUME_KERNEL",
    "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FRAMEWORK_PATH", "PYTHONPATH", "PYTHONHOME",
    "NODE_OPTIONS", "RUBYOPT", "GEM_PATH", "GEM_HOME", "CLASSPATH",
    "GO111MODULE", "GOROOT", "APPINIT_DLLS", "SESSIONNAME", "ComSpec",
    "TEMP", "TMP", "LOCALAPPDATA", "USERPROFILE", "HOMEDRIVE",
    "HOMEPATH",
    // clang-format on
};

Vars without_disallowed(Vars vars) {
  std::erase_if(vars, [](const auto& entry) {
    for (auto name : kDisallowedEnvVars) {
      if (base::equal_ignoring_ascii_case(entry.first, name)) {
        base::log::warn("Skipping disallowed env var: " + entry.first);
        return true;
      }
    }
    return false;
  });
  return vars;
}

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(base::to_upper(name).c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// `envs` with every name of `lookups` it lacks filled in, then cleared of
// disallowed names: the map the resolved record carries and substitutes from.
ExtensionResult<Vars> gather_vars(Vars envs, const std::vector<std::string>& lookups, const config::Config& store) {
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
  return without_disallowed(std::move(envs));
}

}  // namespace

ExtensionResult<config::ExtensionConfig> resolve(const config::ExtensionConfig& config, const config::Config& store) {
  using Stdio = config::ExtensionConfig::Stdio;
  using StreamableHttp = config::ExtensionConfig::StreamableHttp;

  if (const auto* stdio = config.as<Stdio>()) {
    Stdio out = *stdio;
    auto vars = NUVEX_TRY(gather_vars(std::move(out.envs), out.env_keys, store));
    if (out.cwd) out.cwd = substitute_env_vars(*out.cwd, vars);
    out.envs = std::move(vars);
    out.env_keys.clear();
    return config::ExtensionConfig(std::move(out));
  }

  if (const auto* http = config.as<StreamableHttp>()) {
    StreamableHttp out = *http;
    auto lookups = out.env_keys;
    if (out.client_secret_key) lookups.push_back(*out.client_secret_key);
    auto vars = NUVEX_TRY(gather_vars(std::move(out.envs), lookups, store));
    out.uri = substitute_env_vars(out.uri, vars);
    for (auto& [name, value] : out.headers) value = substitute_env_vars(value, vars);
    if (out.socket) out.socket = substitute_env_vars(*out.socket, vars);
    if (out.client_id) out.client_id = substitute_env_vars(*out.client_id, vars);
    out.envs = std::move(vars);
    out.env_keys.clear();
    return config::ExtensionConfig(std::move(out));
  }

  return config;
}

}  // namespace nuvex::agents::extension
