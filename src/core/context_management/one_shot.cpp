#include "core/context_management/one_shot.hpp"

#include "provider_types/session_context/session_context.hpp"

namespace nuvex::context_management {

provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> complete_one_shot(
    const provider_types::Provider& provider, const provider_types::ModelConfig& model_config,
    std::string_view session_id, std::string_view system_prompt, const std::vector<conversation::Message>& messages,
    const base::CancellationToken& token) {
  auto settings = provider_types::ModelConfig(model_config)
                      .with_thinking_effort(provider_types::ThinkingEffort::Off)
                      .with_prompt_cache_disabled();
  return session_context::with_session_id(
      std::string(session_id), [&] { return provider.complete(settings, system_prompt, messages, {}, token); });
}

}  // namespace nuvex::context_management
