#pragma once

// The model configuration a provider call uses, built from the user's
// settings (environment first, then the settings files, read afresh on each
// call). An invalid model setting fails with a message naming it; nothing
// here throws on bad settings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

// ---- the model settings, one by one; unset is none ----

// NUVEX_TEMPERATURE; a negative number is refused.
base::Result<std::optional<float>> get_nuvex_temperature(const config::Config& config);
// NUVEX_TOOLSHIM as a flag word (`parse_bool_config`), a boolean or a number.
base::Result<std::optional<bool>> get_nuvex_toolshim(const config::Config& config);
// NUVEX_TOOLSHIM_OLLAMA_MODEL exactly as stored; a blank value is refused.
base::Result<std::optional<std::string>> get_nuvex_toolshim_model(const config::Config& config);
// NUVEX_CACHE_TTL trimmed and lower-cased: "5m" or "1h", anything else refused.
base::Result<std::optional<std::string>> get_nuvex_cache_ttl(const config::Config& config);

// NUVEX_TOOLSHIM of the global settings; unset or unreadable is off.
bool global_toolshim();

// "1", "true", "yes", "on" and "0", "false", "no", "off" in any letter case;
// any other text (surrounding blanks included) is refused with a message
// naming NUVEX_TOOLSHIM.
base::Result<bool> parse_bool_config(std::string_view text);

// ---- whole configurations ----

// `model_name` with the configured temperature and tool-shim settings only;
// the effort suffix of the name moves into the thinking effort, except for
// "azure_foundry", whose model names are deployment names.
base::Result<provider_types::ModelConfig> base_model_config_from_user_config(std::string_view provider_name,
                                                                             std::string_view model_name);

// Fills what `config` leaves open from the settings, in this order:
// temperature, the tool shim's model (when the shim is on), maximum output
// tokens (NUVEX_MAX_TOKENS is checked even when `config` has its own),
// the default thinking effort (when `apply_default_effort`), cache TTL and,
// for "openai", the "store" flag. The catalog is not consulted.
base::Result<provider_types::ModelConfig> materialize_model_config_inner(provider_types::ModelConfig config,
                                                                         std::string_view provider_name,
                                                                         bool apply_default_effort);

// `materialize_model_config_inner` with the default effort, then the
// catalog's limits and vision support (not for "azure_foundry").
base::Result<provider_types::ModelConfig> materialize_model_config(std::string_view provider_name,
                                                                   provider_types::ModelConfig config);

// The configuration of `model_name` at `provider_name` from the settings
// alone: the two steps above, then the catalog.
base::Result<provider_types::ModelConfig> model_config_from_user_config(std::string_view provider_name,
                                                                        std::string_view model_name);

// The same for a model switch inside a session: the session's thinking
// settings carry over, `params` are merged in, and only then the default
// thinking effort applies, so the session's own effort wins.
base::Result<provider_types::ModelConfig> model_config_from_user_config_with_session_settings(
    std::string_view provider_name, std::string_view model_name, const provider_types::ModelConfig* session,
    std::optional<provider_types::JsonMap> params = std::nullopt);

// `config` with its prompt-cache time-to-live dropped and set again from
// NUVEX_CACHE_TTL, so a stored configuration follows the current settings.
base::Result<provider_types::ModelConfig> with_rederived_cache_ttl(provider_types::ModelConfig config);

// ---- cheap auxiliary calls (titles, labels, summaries) ----

// No thinking and no prompt cache, whose write would cost more than the one
// call saves.
provider_types::ModelConfig one_shot_model_config(provider_types::ModelConfig config);

// One collected request with `one_shot_model_config` of `config`, carrying
// `session_id` in its request headers like the session's own requests. The
// provider's error comes back unchanged.
provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> complete_one_shot(
    const provider_types::Provider& provider, const provider_types::ModelConfig& config, std::string_view session_id,
    std::string_view system_prompt, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools = {}, const base::CancellationToken& token = {});

}  // namespace nuvex::providers
