#include "providers/declarative/declarative_registration.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::declarative {

namespace {

using config::Config;
using config::ConfigResult;

constexpr std::string_view kBridgeProvider = "custom_velmora";

base::Result<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return base::fail("environment variable not found");
  if (!base::is_valid_utf8(v)) return base::fail(fmt::format("environment variable was not valid unicode: {:?}", v));
  return std::string(v);
}

// The bridge listens on the loopback address only, at the root of an
// explicit port: anything else could send the desktop's token elsewhere.
base::Result<void> check_bridge_url(const std::string& text) {
  auto url = net::Url::parse(text);
  if (!url) return base::fail(url.error().message());
  const auto port = url->port();
  const auto user = url->user();
  // An explicit default port counts as no port, as URL parsers drop it.
  const bool valid = url->scheme() == "http" && url->host() == "127.0.0.1" && port && *port != "80" &&
                     (!user || user->empty()) && !url->password() && !url->query() &&
                     text.find('#') == std::string::npos && url->path() == "/";
  if (!valid) return base::fail("Некорректный адрес локального соединения VelmoRA.");
  return {};
}

base::Result<void> point_at_bridge(DeclarativeProviderConfig& config) {
  if (config.name != kBridgeProvider) return base::fail("Доступен только VelmoRA.");
  std::string url = NUVEX_TRY(env_var("VELMORA_BRIDGE_URL"));
  NUVEX_TRY(check_bridge_url(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  config.base_url = url + "/v1/chat/completions";
  config.base_path = "v1/chat/completions";
  config.api_key_env = "VELMORA_BRIDGE_TOKEN";
  config.auth.reset();
  config.env_vars.reset();
  return {};
}

std::optional<bool> streaming_setting(const Config& settings, const EnvVarConfig& entry) {
  if (auto text = settings.get_param<std::string>(entry.name)) return base::ascii_lower(*text) == "true";
  if (auto flag = settings.get_param<bool>(entry.name)) return *flag;
  if (entry.default_value) return base::ascii_lower(*entry.default_value) == "true";
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

EngineDefinition engine_definition_for(const DeclarativeProviderConfig& config) {
  switch (config.engine) {
    case ProviderEngine::Ollama: return EngineDefinition::Ollama;
    case ProviderEngine::Anthropic: return EngineDefinition::Anthropic;
    case ProviderEngine::OpenAi: break;
  }
  auto named = [&](std::string_view id) { return config.name == id || config.catalog_provider_id == id; };
  if (named("huggingface")) return EngineDefinition::HuggingFace;
  if (named("ollama_cloud")) return EngineDefinition::OllamaCloud;
  return EngineDefinition::OpenAi;
}

}  // namespace

base::Result<void> resolve_config(DeclarativeProviderConfig& config) {
  if (vodever_only_mode()) return point_at_bridge(config);
  if (!config.env_vars) return {};
  config.base_url = NUVEX_TRY(expand_env_vars(config.base_url, *config.env_vars));
  const auto& settings = Config::global();
  for (const auto& entry : *config.env_vars) {
    if (!entry.name.ends_with("_STREAMING")) continue;
    if (auto streaming = streaming_setting(settings, entry)) config.supports_streaming = *streaming;
  }
  return {};
}

base::Result<std::string> expand_env_vars(std::string_view text, const std::vector<EnvVarConfig>& entries) {
  std::string out(text);
  const auto& settings = Config::global();
  for (const auto& entry : entries) {
    const std::string placeholder = "${" + entry.name + "}";
    if (out.find(placeholder) == std::string::npos) continue;
    auto found = entry.secret ? settings.get_secret<std::string>(entry.name)
                              : settings.get_param<std::string>(entry.name);
    std::optional<std::string> value = found ? std::optional(std::move(*found)) : entry.default_value;
    if (value) replace_all(out, placeholder, *value);
    else if (entry.required) return base::fail(fmt::format("Required environment variable {} is not set", entry.name));
  }
  return out;
}

base::Result<void> DeclarativeProviderRegistrar::register_fixed_definition(const FixedProviderEntry& entry,
                                                                           HuggingFaceTokenCheck has_configured_token) {
  const auto config = NUVEX_TRY(deserialize_provider_config(entry.json));
  register_declarative_provider(*this, config, ProviderType::Declarative, std::move(has_configured_token));
  return {};
}

base::Result<void> register_declarative_providers(DeclarativeProviderRegistrar& registry,
                                                  HuggingFaceTokenCheck has_configured_token) {
  for (const auto& entry : declarative::fixed_provider_config_entries())
    NUVEX_TRY(registry.register_fixed_definition(entry, has_configured_token));
  for (const auto& config : NUVEX_TRY(declarative::load_custom_providers(custom_providers_dir())))
    register_declarative_provider(registry, config, ProviderType::Custom, has_configured_token);
  return {};
}

void register_declarative_provider(DeclarativeProviderRegistrar& registry, const DeclarativeProviderConfig& config,
                                   ProviderType type, HuggingFaceTokenCheck has_configured_token) {
  const auto engine = engine_definition_for(config);
  const bool dynamic_models = config.dynamic_models == true;
  ResolveDeclarativeConfig resolve = [config]() -> base::Result<DeclarativeProviderConfig> {
    auto copy = config;
    NUVEX_TRY(resolve_config(copy));
    return copy;
  };
  if (engine != EngineDefinition::HuggingFace) {
    registry.register_with_name_impl(engine, config, type, dynamic_models, std::move(resolve));
    return;
  }
  auto configured = [config, check = std::move(has_configured_token)] {
    auto copy = config;
    return resolve_config(copy) && huggingface_declarative_inventory_configured(copy, check);
  };
  registry.register_with_name_and_inventory_configured(engine, config, type, dynamic_models, std::move(resolve),
                                                       std::move(configured));
}

bool huggingface_declarative_inventory_configured(const DeclarativeProviderConfig& config,
                                                  const HuggingFaceTokenCheck& has_configured_token) {
  if (config.auth || !config.requires_auth) return true;
  if (!config.api_key_env.empty()) return Config::global().get_secret<std::string>(config.api_key_env).has_value();
  auto token = has_configured_token();
  return token && *token;
}

}  // namespace nuvex::providers::declarative
