#include "providers/init/builtin_providers.hpp"

#include "store/config/config.hpp"
#include "providers/builtin_kinds.hpp"

namespace nuvex::providers::init {

namespace {

using inventory_identity::InventoryRegistration;
namespace registrations = inventory_identity::registrations;

// Read afresh at each call; a setting that cannot be read counts as unset.
bool litellm_configured() {
  const auto& settings = config::Config::global();
  return settings.get_param<std::string>("LITELLM_HOST").has_value() ||
         settings.get_secret<std::string>("LITELLM_API_KEY").has_value();
}

bool openrouter_configured() {
  return config::Config::global().get_secret<std::string>("OPENROUTER_API_KEY").has_value();
}

std::optional<InventoryRegistration> none() { return std::nullopt; }

template <class F>
ProviderCleanup cleanup(F f) {
  return std::make_shared<const std::function<base::Result<void>()>>(std::move(f));
}

}  // namespace

void register_builtin_providers(ProviderRegistry& r) {
  constexpr bool preferred = true;
  constexpr bool builtin = false;
  r.register_with_inventory<AmpAcpProvider>(builtin, amp_acp_inventory());
  r.register_with_inventory<AnthropicProviderDef>(preferred, anthropic_inventory());
  r.register_with_inventory<AvianProvider>(builtin, none());
  r.register_with_inventory<AzureProvider>(builtin, none());
  r.register_with_inventory<AzureFoundryProviderDef>(preferred, azure_foundry_inventory());
  r.register_with_inventory<BedrockProviderDef>(builtin, none());
  r.register_with_inventory<ChatGptCodexProvider>(preferred, chatgpt_codex_inventory());
  r.register_with_inventory<ClaudeAcpProvider>(builtin, claude_acp_inventory());
  r.register_with_inventory<ClaudeCodeProvider>(preferred, none());
  r.register_with_inventory<CodexAcpProvider>(builtin, codex_acp_inventory());
  r.register_with_inventory<CopilotAcpProvider>(builtin, copilot_acp_inventory());
  r.register_with_inventory<CodexProvider>(preferred, none());
  r.register_with_inventory<CursorAgentProvider>(builtin, registrations::refresh_only());
  r.register_with_inventory<DatabricksProviderDef>(preferred, registrations::refresh_only());
  r.register_with_inventory<DatabricksV2ProviderDef>(builtin, registrations::refresh_only());
  r.register_with_inventory<GcpVertexAIProviderDef>(builtin, registrations::refresh_only());
  r.register_with_inventory<GeminiCliProvider>(builtin, none());
  r.register_with_inventory<GeminiOAuthProvider>(builtin, gemini_oauth_inventory());
  r.register_with_inventory<GithubCopilotProvider>(builtin, registrations::refresh_only());
  r.register_with_inventory<GondolaProvider>(builtin, none());
  r.register_with_inventory<GoogleProviderDef>(preferred, google_inventory());
  r.register_with_inventory<HuggingFaceProvider>(preferred, huggingface_inventory());
  r.register_with_inventory<KimiCodeProvider>(preferred, kimi_code_inventory());
  r.register_with_inventory<LiteLLMProvider>(
      builtin,
      registrations::refresh_only().with_configured(inventory_identity::make_configured_test(litellm_configured)));
  r.register_with_inventory<NanoGptProvider>(preferred, registrations::refresh_only());
  r.register_with_inventory<MuseCodeProviderDef>(preferred, muse_code_inventory());
  r.register_with_inventory<OllamaProviderDef>(preferred, ollama_inventory());
  r.register_with_inventory<OpenAiProviderDef>(preferred, openai_inventory());
  r.register_with_inventory<OpenRouterProviderDef>(
      preferred,
      registrations::refresh_only().with_configured(inventory_identity::make_configured_test(openrouter_configured)));
  r.register_with_inventory<PiAcpProvider>(builtin, pi_acp_inventory());
  r.register_with_inventory<SageMakerTgiProviderDef>(builtin, none());
  r.register_with_inventory<SnowflakeProviderDef>(builtin, none());
  r.register_with_inventory<TetrateProvider>(preferred, registrations::refresh_only());
  r.register_with_inventory<XaiProvider>(builtin, registrations::refresh_only());
  r.register_with_inventory<XaiOAuthProvider>(preferred, xai_oauth_inventory());
}

void attach_builtin_cleanups(ProviderRegistry& r) {
  r.set_cleanup("github_copilot", cleanup(&GithubCopilotProvider::cleanup));
  r.set_cleanup("databricks", cleanup(&databricks_def::cleanup));
  r.set_cleanup("databricks_v2", cleanup(&databricks_v2_def::cleanup));
  r.set_cleanup("kimi_code", cleanup(&KimiCodeProvider::cleanup));
  r.set_cleanup("muse_code", cleanup(&MuseCodeProvider::cleanup));
  r.set_cleanup("chatgpt_codex", cleanup(&ChatGptCodexProvider::cleanup));
  r.set_cleanup("gemini_oauth", cleanup(&GeminiOAuthProvider::cleanup));
  r.set_cleanup("xai_oauth", cleanup(&XaiOAuthProvider::cleanup));
  r.set_cleanup("huggingface", cleanup(&HuggingFaceProvider::cleanup));
}

}  // namespace nuvex::providers::init
