#pragma once

// Binding a stored session to a connection, shared by "session/new",
// "session/load", "session/fork" and every request that names a session:
// the free helpers here; the steps themselves are `NuvexAcpAgent` methods
// (agent.hpp, bodies in activation.cpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acp/method_context.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_extensions.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "store/config/config.hpp"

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

// A stored model list older than this is stale, and a session start renews it.
inline constexpr std::chrono::seconds kInventoryStaleAfter{86'400};

// Passes of the consistency check of the set-up data before the last one is
// taken as it is.
inline constexpr int kSetupPasses = 3;

// At a session's set-up: renews the stored model list of the session's
// provider through the session's own provider when it is older than a day.
// Returns at once; the refresh runs as a detached task.
void spawn_provider_inventory_refresh(const MethodContext& ctx, const session::Session& session,
                                      const std::shared_ptr<agents::Agent>& agent);

// The extension data of a new session, from this server's built-ins, the
// configuration and the client's servers.
AcpResult<session::ExtensionData> build_enabled_extensions_data(
    const MethodContext& ctx, const config::Config& config, const session::Session& session,
    const std::vector<acp_sdk::McpServer>& mcp_servers,
    const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
    const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions);

}  // namespace nuvex::acp
