#pragma once

// The model configuration a provider call uses, built from the user's
// settings.

#include <string_view>

#include "base/error.hpp"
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

}  // namespace nuvex::providers
