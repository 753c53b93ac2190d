#pragma once

// Binding a stored session to a connection, shared by "session/new",
// "session/load", "session/fork" and every request that names a session:
// the free helpers here; the steps themselves are `NuvexAcpAgent` methods
// (agent.hpp, bodies in activation.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acp/result_ext.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::acp {

// Whether some link of the error's chain means the client must sign in
// first (a provider that is not configured).
bool is_auth_required(const base::Error& error);

// -32000 "Authentication required" (no data) when the failure needs a
// sign-in, else the internal error "<context>: <failure text>".
jsonrpc::ErrorObject agent_creation_error(const base::Error& error, std::string_view context);

// Invalid params "cwd must be an absolute path" (not absolute) or "invalid
// directory path" (absolute, but no directory there).
AcpResult<void> validate_absolute_cwd(const std::filesystem::path& cwd);

struct ProviderAndModel {
  std::string provider;
  provider_types::ModelConfig model_config;
};
// NUVEX_PROVIDER and NUVEX_MODEL from the settings, as a model
// configuration; internal errors "Failed to resolve provider: ..." /
// "Failed to resolve model: ...".
AcpResult<ProviderAndModel> resolve_default_provider_model_config();

// Lets the provider pick up its own saved session when the conversation's
// newest inference record is its own and carries a provider session id.
// A failed resume is logged only.
void resume_saved_provider_session(const provider_types::Provider& provider,
                                   const std::optional<conversation::Conversation>& conversation,
                                   const base::CancellationToken& token);

// Passes of the consistency check of the set-up data before the last one is
// taken as it is.
inline constexpr int kSetupPasses = 3;

}  // namespace nuvex::acp
