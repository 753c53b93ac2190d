#pragma once

// One non-streamed model request outside the turn's own conversation (a
// summary, a tool-pair digest): no thinking, no prompt caching, no tools,
// and the session id set for the provider's request headers.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::context_management {

provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> complete_one_shot(
    const provider_types::Provider& provider, const provider_types::ModelConfig& model_config,
    std::string_view session_id, std::string_view system_prompt, const std::vector<conversation::Message>& messages,
    const base::CancellationToken& token = {});

}  // namespace nuvex::context_management
