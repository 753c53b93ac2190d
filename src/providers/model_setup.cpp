#include "providers/model_setup.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using config::Config;
using config::ConfigError;
using config::ConfigResult;
using provider_types::ModelConfig;

// Azure AI Foundry model names are deployment names: neither the effort
// suffix nor the catalog applies to them.
constexpr std::string_view kAzureFoundry = "azure_foundry";

constexpr std::string_view kToolshimKey = "NUVEX_TOOLSHIM";

// A setting that is not there is not an error; every other read failure is.
template <class T>
base::Result<std::optional<T>> read_setting(const Config& config, std::string_view key) {
  ConfigResult<std::optional<T>> value = config.get_param<std::optional<T>>(key);
  if (value) return std::move(*value);
  if (value.error().kind() == ConfigError::Kind::NotFound) return std::nullopt;
  return std::unexpected(value.error().into_error());
}

ModelConfig with_catalog(ModelConfig config, std::string_view provider_name) {
  if (provider_name == kAzureFoundry) return config;
  return std::move(config).with_canonical_limits(provider_name).with_canonical_vision_support(provider_name);
}

}  // namespace

base::Result<bool> parse_bool_config(std::string_view text) {
  // Every accepted word is ASCII, and no other character lower-cases into
  // the ASCII letters of these words, so ASCII folding decides as Unicode
  // lower-casing would.
  const std::string lower = base::ascii_lower(text);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return base::fail(fmt::format("Invalid value for '{}': '{}' - must be one of: 1, true, yes, on, 0, false, no, off",
                                kToolshimKey, text));
}

base::Result<std::optional<float>> get_nuvex_temperature(const Config& config) {
  auto temperature = NUVEX_TRY(read_setting<float>(config, "NUVEX_TEMPERATURE"));
  if (temperature && *temperature < 0)
    return base::fail(fmt::format("Value for 'NUVEX_TEMPERATURE' is out of valid range: {}", *temperature));
  return temperature;
}

base::Result<std::optional<bool>> get_nuvex_toolshim(const Config& config) {
  auto value = NUVEX_TRY(read_setting<base::Json>(config, kToolshimKey));
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return NUVEX_TRY(parse_bool_config(base::to_compact(*value)));
  if (value->is_string()) return NUVEX_TRY(parse_bool_config(value->get_ref<const std::string&>()));
  auto shown = base::to_compact_strict(*value);
  return NUVEX_TRY(parse_bool_config(shown ? base::trim_white_space(*shown) : std::string_view("<unprintable>")));
}

base::Result<std::optional<std::string>> get_nuvex_toolshim_model(const Config& config) {
  auto model = NUVEX_TRY(read_setting<std::string>(config, "NUVEX_TOOLSHIM_OLLAMA_MODEL"));
  if (model && base::trim_white_space(*model).empty())
    return base::fail(
        fmt::format("Invalid value for 'NUVEX_TOOLSHIM_OLLAMA_MODEL': '{}' - cannot be empty if set", *model));
  return model;
}

base::Result<std::optional<std::string>> get_nuvex_cache_ttl(const Config& config) {
  auto ttl = NUVEX_TRY(read_setting<std::string>(config, "NUVEX_CACHE_TTL"));
  if (!ttl) return std::nullopt;
  std::string normalized = base::to_lower(base::trim_white_space(*ttl));
  if (normalized != "5m" && normalized != "1h")
    return base::fail(fmt::format("NUVEX_CACHE_TTL must be '5m' or '1h', got '{}'", normalized));
  return normalized;
}

bool global_toolshim() {
  auto toolshim = get_nuvex_toolshim(Config::global());
  return toolshim && toolshim->value_or(false);
}

base::Result<ModelConfig> base_model_config_from_user_config(std::string_view provider_name,
                                                             std::string_view model_name) {
  const Config& settings = Config::global();
  ModelConfig config;
  config.model_name = std::string(model_name);
  config.temperature = NUVEX_TRY(get_nuvex_temperature(settings));
  config.toolshim = NUVEX_TRY(get_nuvex_toolshim(settings)).value_or(false);
  config.toolshim_model = NUVEX_TRY(get_nuvex_toolshim_model(settings));
  if (provider_name != kAzureFoundry) config.normalize_effort_suffix();
  return config;
}

base::Result<ModelConfig> materialize_model_config_inner(ModelConfig config, std::string_view provider_name,
                                                         bool apply_default_effort) {
  const Config& settings = Config::global();
  if (!config.temperature) config.temperature = NUVEX_TRY(get_nuvex_temperature(settings));
  if (config.toolshim && !config.toolshim_model)
    config = std::move(config).with_toolshim_model(NUVEX_TRY(get_nuvex_toolshim_model(settings)));
  // Read even when the configuration has its own maximum: a bad setting must
  // not go unnoticed until some other configuration lacks one.
  if (auto max_tokens = NUVEX_TRY(read_setting<std::int32_t>(settings, "NUVEX_MAX_TOKENS"))) {
    if (*max_tokens <= 0) return base::fail("NUVEX_MAX_TOKENS must be greater than 0");
    if (!config.max_tokens) config.max_tokens = *max_tokens;
  }
  if (apply_default_effort)
    config = std::move(config).with_default_thinking_effort(settings.get_nuvex_thinking_effort());
  if (!config.cache_ttl()) {
    if (auto ttl = NUVEX_TRY(get_nuvex_cache_ttl(settings))) config = std::move(config).with_cache_ttl(std::move(*ttl));
  }
  if (provider_name == "openai") {
    // An unreadable flag just leaves the parameter out.
    if (auto store = settings.get_param<bool>("OPENAI_STORE"))
      config = std::move(config).with_merged_request_params(provider_types::JsonMap{{"store", *store}});
  }
  return config;
}

base::Result<ModelConfig> materialize_model_config(std::string_view provider_name, ModelConfig config) {
  config = NUVEX_TRY(materialize_model_config_inner(std::move(config), provider_name, true));
  return with_catalog(std::move(config), provider_name);
}

base::Result<ModelConfig> model_config_from_user_config(std::string_view provider_name, std::string_view model_name) {
  ModelConfig config = NUVEX_TRY(base_model_config_from_user_config(provider_name, model_name));
  config = NUVEX_TRY(materialize_model_config_inner(std::move(config), provider_name, true));
  return with_catalog(std::move(config), provider_name);
}

base::Result<ModelConfig> model_config_from_user_config_with_session_settings(
    std::string_view provider_name, std::string_view model_name, const ModelConfig* session,
    std::optional<provider_types::JsonMap> params) {
  ModelConfig config = NUVEX_TRY(base_model_config_from_user_config(provider_name, model_name));
  config = NUVEX_TRY(materialize_model_config_inner(std::move(config), provider_name, false));
  config = std::move(config)
               .with_inherited_session_settings_from(session, std::move(params))
               .with_default_thinking_effort(Config::global().get_nuvex_thinking_effort());
  return with_catalog(std::move(config), provider_name);
}

base::Result<ModelConfig> with_rederived_cache_ttl(ModelConfig config) {
  config = std::move(config).without_cache_ttl();
  if (auto ttl = NUVEX_TRY(get_nuvex_cache_ttl(Config::global()))) config = std::move(config).with_cache_ttl(std::move(*ttl));
  return config;
}

ModelConfig one_shot_model_config(ModelConfig config) {
  return std::move(config).with_thinking_effort(provider_types::ThinkingEffort::Off).with_prompt_cache_disabled();
}

provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> complete_one_shot(
    const provider_types::Provider& provider, const ModelConfig& config, std::string_view session_id,
    std::string_view system_prompt, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) {
  const ModelConfig one_shot = one_shot_model_config(config);
  return session_context::with_session_id(
      std::string(session_id), [&] { return provider.complete(one_shot, system_prompt, messages, tools, token); });
}

}  // namespace nuvex::providers
