#pragma once

// Checks that the configured provider and model answer a trivial request
// and, when they do not, looks for a combination that does: other
// recommended models of the same provider first, then every other provider
// that can be created. The first one that answers becomes the agent's
// provider for the session and the default in the settings. What was tried
// is reported in an assistant message headed "**Nuvex Doctor**".
//
// Every candidate is tried on the caller's thread, one after the other.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/agents/agent.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::doctor {

using ProviderHandle = std::shared_ptr<provider_types::Provider>;
using WorkingProvider = std::pair<ProviderHandle, provider_types::ModelConfig>;

// Nothing when the configured provider and model work; otherwise the report,
// after a switch or when nothing works. Fails only when the switch cannot
// be saved.
base::Result<std::optional<conversation::Message>> ensure_working_provider(agents::Agent& agent,
                                                                           std::string_view session_id);

// Up to three of the provider's other recommended models, in its order.
std::optional<WorkingProvider> try_other_models(std::string_view provider_name, std::string_view model_name,
                                                std::vector<std::string>& report);

// Every other registered provider that can be created, with its default
// model. `configured_provider` is left out (empty: none is).
std::optional<WorkingProvider> try_other_providers(std::string_view configured_provider,
                                                   std::vector<std::string>& report);

// Builds the provider for the model from the settings and tests it; a
// failure to build is an ExecutionError with the failure's text.
provider_types::ProviderResult<WorkingProvider> try_create_and_test(std::string_view provider_name,
                                                                    std::string_view model_name);

// One minimal completion; any reply counts as working. Each request of the
// check, this one and the look-up of recommended models, is given
// providers::kCheckTimeout to be answered.
provider_types::ProviderResult<void> test_provider(const provider_types::Provider& provider,
                                                   const provider_types::ModelConfig& model_config);

// Makes the provider and model the default in the settings, then the agent's
// for the session.
base::Result<void> save_and_set(agents::Agent& agent, std::string_view session_id, ProviderHandle provider,
                                provider_types::ModelConfig model_config);

// The advice for the user that goes with a failed test.
std::string describe_error(const provider_types::ProviderError& error);
// The line of the report for a failed test: the advice, and for a call the
// check's bound ended, what it waited for (a host that did not answer or
// refused every connection, or a sign-in that was not made).
std::string describe_failure(const provider_types::ProviderError& error);

// A builtin or platform extension keyed "developer".
bool is_developer_platform_config(const config::ExtensionConfig& extension);

}  // namespace nuvex::doctor
