#include "providers/openrouter.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "openrouter";
constexpr const char* kDisplayName = "OpenRouter";
constexpr const char* kKeysPage = "https://openrouter.ai/settings/keys";

}  // namespace

provider_types::ProviderMetadata OpenRouterProviderDef::metadata() {
  SetupDescription setup{.setup_method = "single_api_key", .docs_url = kKeysPage};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Router for many model providers", "anthropic/claude-sonnet-4",
             {"x-ai/grok-code-fast-1", "anthropic/claude-sonnet-4.5", "anthropic/claude-sonnet-4",
              "anthropic/claude-opus-4.1", "anthropic/claude-opus-4", "google/gemini-2.5-pro",
              "google/gemini-2.5-flash", "deepseek/deepseek-r1-0528", "qwen/qwen3-coder", "moonshotai/kimi-k2"},
             "https://openrouter.ai/models",
             {
                 provider_types::ConfigKey("OPENROUTER_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("OPENROUTER_HOST", false, false, "https://openrouter.ai"),
                 provider_types::ConfigKey("OPENROUTER_PARAMETERS", false, false, std::nullopt),
             })
      .with_setup(setup.build())
      .with_setup_steps({std::string("Go to ") + kKeysPage, "Click 'Create' or use an existing API key",
                         "Copy the key and paste it above"});
}

}  // namespace nuvex::providers
