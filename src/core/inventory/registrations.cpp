#include "core/inventory/registrations.hpp"

#include <map>
#include <utility>

#include "base/utf8.hpp"
#include "core/config/config.hpp"
#include "core/config/search_paths.hpp"
#include "core/providers/azure_foundry.hpp"
#include "core/providers/chatgpt_codex.hpp"
#include "core/providers/gemini_oauth.hpp"
#include "core/providers/huggingface.hpp"
#include "core/providers/kimi_code.hpp"
#include "core/providers/muse_code.hpp"
#include "core/providers/xai_oauth.hpp"

namespace nuvex::inventory {

namespace {

using config::Config;

// The base URLs the Google, OpenAI and Anthropic providers fall back to; the
// OpenAI configured test compares with the same value its identity uses.
constexpr const char* kGoogleDefaultHost = "https://generativelanguage.googleapis.com";
constexpr const char* kOllamaDefaultHost = "http://localhost:11434";
constexpr const char* kOpenAiDefaultHost = "https://api.openai.com";
constexpr const char* kOpenAiDefaultBasePath = "v1/chat/completions";
constexpr const char* kAnthropicDefaultHost = "https://api.anthropic.com";

// A setting read as text: set to anything, the empty string included.
std::optional<std::string> text_setting(std::string_view key) {
  auto value = Config::global().get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string text_setting_or(std::string_view key, std::string_view fallback) {
  auto value = text_setting(key);
  return value ? std::move(*value) : std::string(fallback);
}

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

base::Result<std::filesystem::path> resolve_command(std::string_view command) {
  return config::SearchPaths::builder().with_npm().resolve(command);
}

InventoryRegistration with_default_identity(ConfiguredTest configured, bool supports_refresh) {
  return InventoryRegistration{DEFAULT_INVENTORY_IDENTITY_RESOLVER(), std::move(configured), supports_refresh};
}

bool azure_foundry_configured() {
  auto endpoint = text_setting("AZURE_FOUNDRY_ENDPOINT");
  if (!endpoint || blank(*endpoint)) return false;
  using providers::azure_foundry::EndpointKind;
  if (providers::azure_foundry::endpoint_kind(*endpoint) != EndpointKind::Generic) return true;
  auto model = text_setting("AZURE_FOUNDRY_MODEL");
  return model && !blank(*model);
}

// A lookup error counts as "no token".
bool huggingface_configured() {
  auto has = providers::huggingface_auth::has_configured_token();
  return has && *has;
}

}  // namespace

IdentityResolver make_identity_resolver(std::function<base::Result<InventoryIdentityInput>()> f) {
  return std::make_shared<const std::function<base::Result<InventoryIdentityInput>()>>(std::move(f));
}

ConfiguredTest make_configured_test(std::function<bool()> f) {
  return std::make_shared<const std::function<bool()>>(std::move(f));
}

const IdentityResolver& DEFAULT_INVENTORY_IDENTITY_RESOLVER() {
  static const IdentityResolver marker = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    return base::fail("internal error: the default inventory identity resolver marker was called");
  });
  return marker;
}

InventoryRegistration InventoryRegistration::with_configured(ConfiguredTest test) && {
  configured = std::move(test);
  return std::move(*this);
}

InventoryResolvers InventoryResolvers::for_metadata(const provider_types::ProviderMetadata& metadata,
                                                    std::optional<InventoryRegistration> registration) {
  auto default_identity = [name = metadata.name, keys = metadata.config_keys] {
    return make_identity_resolver([name, keys]() -> base::Result<InventoryIdentityInput> {
      return default_inventory_identity(name, name, keys, Config::global());
    });
  };
  auto default_configured = [keys = metadata.config_keys] {
    return make_configured_test([keys] { return default_inventory_configured(keys, Config::global()); });
  };
  if (!registration) return InventoryResolvers{default_identity(), default_configured(), false};
  IdentityResolver identity = registration->identity == DEFAULT_INVENTORY_IDENTITY_RESOLVER()
                                  ? default_identity()
                                  : std::move(registration->identity);
  ConfiguredTest configured = registration->configured ? std::move(registration->configured) : default_configured();
  return InventoryResolvers{std::move(identity), std::move(configured), registration->supports_refresh};
}

namespace registrations {

InventoryRegistration refresh_only() { return with_default_identity(nullptr, true); }

InventoryRegistration acp_inventory(std::string provider_id, std::string command, bool supports_refresh) {
  auto identity = make_identity_resolver([provider_id, command]() -> base::Result<InventoryIdentityInput> {
    auto path = NUVEX_TRY(resolve_command(command));
    return InventoryIdentityInput(provider_id, provider_id).with_public("command", path.string());
  });
  auto configured = make_configured_test([command] { return resolve_command(command).has_value(); });
  return InventoryRegistration{std::move(identity), std::move(configured), supports_refresh};
}

InventoryRegistration google_inventory() {
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    InventoryIdentityInput input("google", "google");
    input.with_public("host", text_setting_or("GOOGLE_HOST", kGoogleDefaultHost));
    if (auto key = config_secret_value(Config::global(), "GOOGLE_API_KEY")) input.with_secret("api_key", *key);
    return input;
  });
  return InventoryRegistration{std::move(identity), nullptr, true};
}

InventoryRegistration ollama_inventory() {
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    return InventoryIdentityInput("ollama", "ollama").with_public("host", text_setting_or("OLLAMA_HOST", kOllamaDefaultHost));
  });
  // Ollama always has a host to try, but only a host the user chose says
  // that a server is meant to be there.
  auto configured = make_configured_test([] { return text_setting("OLLAMA_HOST").has_value(); });
  return InventoryRegistration{std::move(identity), std::move(configured), true};
}

InventoryRegistration openai_inventory() {
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("openai", "openai");
    input.with_public("host", text_setting_or("OPENAI_HOST", kOpenAiDefaultHost));
    input.with_public("base_path", text_setting_or("OPENAI_BASE_PATH", kOpenAiDefaultBasePath));
    if (auto organization = text_setting("OPENAI_ORGANIZATION")) input.with_public("organization", *organization);
    if (auto project = text_setting("OPENAI_PROJECT")) input.with_public("project", *project);
    if (auto key = config_secret_value(config, "OPENAI_API_KEY")) input.with_secret("api_key", *key);
    if (auto headers = config_secret_value(config, "OPENAI_CUSTOM_HEADERS")) input.with_secret("custom_headers", *headers);
    return input;
  });
  // A self-hosted OpenAI-compatible server may need no key at all.
  auto configured = make_configured_test([] {
    auto host = text_setting("OPENAI_HOST");
    if (host && *host != kOpenAiDefaultHost) return true;
    return Config::global().get_secret<base::Json>("OPENAI_API_KEY").has_value();
  });
  return InventoryRegistration{std::move(identity), std::move(configured), true};
}

InventoryRegistration anthropic_inventory() {
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("anthropic", "anthropic");
    input.with_public("host", text_setting_or("ANTHROPIC_HOST", kAnthropicDefaultHost));
    if (auto key = config_secret_value(config, "ANTHROPIC_API_KEY")) input.with_secret("api_key", *key);
    if (auto headers = config.get_secret<std::map<std::string, std::string>>("ANTHROPIC_CUSTOM_HEADERS"))
      input.with_secret("headers", NUVEX_TRY(serialize_string_map(*headers)));
    return input;
  });
  return InventoryRegistration{std::move(identity), nullptr, true};
}

InventoryRegistration azure_foundry_inventory() {
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("azure_foundry", "azure_foundry");
    if (auto endpoint = text_setting("AZURE_FOUNDRY_ENDPOINT")) input.with_public("endpoint", *endpoint);
    if (auto version = text_setting("AZURE_FOUNDRY_API_VERSION")) input.with_public("api_version", *version);
    if (auto model = text_setting("AZURE_FOUNDRY_MODEL")) input.with_public("model", *model);
    if (auto key = config_secret_value(config, "AZURE_FOUNDRY_API_KEY")) input.with_secret("api_key", *key);
    if (auto token = config_secret_value(config, "AZURE_FOUNDRY_AD_TOKEN")) input.with_secret("ad_token", *token);
    return input;
  });
  return InventoryRegistration{std::move(identity), make_configured_test(azure_foundry_configured), true};
}

InventoryRegistration huggingface_inventory() {
  const auto metadata = providers::HuggingFaceProvider::metadata();
  auto identity = make_identity_resolver([name = metadata.name, keys = metadata.config_keys] {
    return base::Result<InventoryIdentityInput>(default_inventory_identity(name, name, keys, Config::global()));
  });
  return InventoryRegistration{std::move(identity), make_configured_test(huggingface_configured), false};
}

InventoryRegistration xai_oauth_inventory() {
  return with_default_identity(make_configured_test(providers::xai_oauth::has_cached_token), true);
}

InventoryRegistration gemini_oauth_inventory() {
  return with_default_identity(make_configured_test(providers::gemini_oauth::has_cached_token), false);
}

InventoryRegistration chatgpt_codex_inventory() {
  return with_default_identity(make_configured_test(providers::chatgpt_codex::has_cached_token), false);
}

InventoryRegistration kimi_code_inventory() {
  return with_default_identity(make_configured_test(providers::kimicode::has_configured_token), true);
}

InventoryRegistration muse_code_inventory() {
  return with_default_identity(make_configured_test(providers::muse_code_def::has_configured_token), true);
}

InventoryRegistration pi_acp_inventory() { return acp_inventory("pi-acp", "pi-acp", true); }
InventoryRegistration amp_acp_inventory() { return acp_inventory("amp-acp", "amp-acp", false); }
InventoryRegistration codex_acp_inventory() { return acp_inventory("codex-acp", "codex-acp", true); }
InventoryRegistration claude_acp_inventory() { return acp_inventory("claude-acp", "claude-agent-acp", true); }
InventoryRegistration copilot_acp_inventory() { return acp_inventory("copilot-acp", "copilot", true); }

}  // namespace registrations

}  // namespace nuvex::inventory
