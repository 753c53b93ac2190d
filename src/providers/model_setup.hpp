#pragma once

// The model configuration a provider call uses, built from the user's
// settings.

#include <string_view>

#include "base/error.hpp"
#include "store/config/config.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::providers {

// For cheap auxiliary calls (titles, labels, summaries): no thinking and no
// prompt cache, whose write would cost more than the one call saves.
provider_types::ModelConfig one_shot_model_config(provider_types::ModelConfig config);

// The configuration of `model_name` at `provider_name` from the settings
// (environment first, then the settings files): temperature, tool shim,
// maximum output tokens, thinking effort, cache TTL and, for "openai", the
// "store" flag; then the catalog's limits and vision support, except for
// "azure_foundry", whose model names are deployment names. An invalid
// setting fails with a message naming it.
base::Result<provider_types::ModelConfig> model_config_from_user_config(std::string_view provider_name,
                                                                        std::string_view model_name);

// The configuration of `model_name` with only the configured temperature and
// tool-shim settings, for `materialize_model_config` to complete. An invalid
// setting fails with a message naming it.
base::Result<provider_types::ModelConfig> base_model_config_from_user_config(std::string_view provider_name,
                                                                             std::string_view model_name);

// NUVEX_TOOLSHIM as a flag; an unset setting is off, a word that is no flag
// an error.
base::Result<bool> get_nuvex_toolshim(const config::Config& config);

// Fills what `config` leaves open from the settings (temperature, the tool
// shim's model, maximum output tokens, default thinking effort, cache TTL,
// the "store" flag of "openai"), then applies the catalog's limits and
// vision support unless the provider is "azure_foundry".
base::Result<provider_types::ModelConfig> materialize_model_config(std::string_view provider_name,
                                                                   provider_types::ModelConfig config);

// `config` with its prompt-cache time-to-live dropped and set again from
// NUVEX_CACHE_TTL; an invalid setting fails.
base::Result<provider_types::ModelConfig> with_rederived_cache_ttl(provider_types::ModelConfig config);

}  // namespace nuvex::providers
