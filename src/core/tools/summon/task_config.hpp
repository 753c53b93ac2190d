#pragma once

// What a delegated subagent runs with: its extensions (the parent's, or the
// named ones of them), its provider and model, its turn limit and its
// working folder. Nothing stored is changed.

#include <memory>

#include "base/expected.hpp"
#include "core/providers/provider_slot.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"
#include "core/tools/summon/delegate_settings.hpp"
#include "core/turn/subagent_task_config.hpp"

namespace nuvex::tools::summon {

// `parent` as loaded for the call, its working folder the call's. The error
// is the text the caller prefixes with "Failed to build task config: ".
base::Expected<turn::TaskConfig, std::string> build_task_config(const DelegateParams& params,
                                                                const recipe::Recipe& recipe,
                                                                const session::Session& parent,
                                                                const providers::ProviderSlot* parent_provider);

}  // namespace nuvex::tools::summon
