#pragma once

// Switching the model or the provider of a running terminal session, in
// place: the pieces of `/model` that are worth naming on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::cli {

// The settings of `model` at `provider` from the user configuration,
// completed for the provider, keeping the session's temperature and tool-shim
// settings from `current`. A failure carries only the failed step's message.
base::Result<provider_types::ModelConfig> build_switched_model_config(std::string_view provider, std::string_view model,
                                                                      const provider_types::ModelConfig& current);

// The model a switch to another provider lands on when none was named: the
// current one when the target lists it among its known models, else the
// target's default.
std::string model_for_provider_switch(const provider_types::ProviderMetadata& target, const std::string& current_model);

// A provider that talks to an external agent over ACP: a name longer than
// the suffix that ends in "-acp".
bool is_acp_provider_name(std::string_view name);

}  // namespace nuvex::cli
