#pragma once

// What ACP replies and notifications say about a session: its metadata
// object, the `_meta` of new/load replies, its list entry, its mode state,
// its four configuration options (provider, mode, model, thinking effort)
// and the notifications that follow a session's set-up. Plain functions of
// their inputs, except those that ask the registry, the inventory or the
// agent, or that send.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/result_ext.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_config.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/agents/agent.hpp"
#include "core/inventory/service.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/slash_commands/types.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::acp::response_builder {

// RFC 3339 in UTC with "Z"; the fraction only when not zero, in 3, 6 or 9
// digits.
std::string format_utc_z(session::TimePoint time);

// messageCount, createdAt, lastMessageAt?, archivedAt?, userSetName,
// sessionType, hasRecipe, projectId?, parentSessionId?, providerId?,
// modelId?, lastMessageSnippet? (absent optional keys left out).
base::Json session_meta(const session::Session& session);

// "recipe"?, "userRecipeValues"?, "extensionResults", "workingDir".
base::Json session_response_meta(const session::Session& session,
                                 const std::vector<agents::ExtensionLoadResult>& extension_results);

// updatedAt is written with "+00:00"; the title only when the name is not
// empty.
acp_sdk::SessionInfo build_session_info(const session::Session& session);

AcpResult<acp_sdk::SessionModeState> build_mode_state(conversation::NuvexMode mode);

struct ModelOption {
  std::string id;
  std::string name;
  bool operator==(const ModelOption&) const = default;
};
struct ModelSelection {
  std::string current_model_id;
  std::vector<ModelOption> models;
  bool operator==(const ModelSelection&) const = default;
};
// The entry's models in their order; a current model the entry does not
// list comes first, named by its id.
ModelSelection build_model_state(std::string_view current_model_id, const inventory::ProviderInventoryEntry& entry);

struct ProviderOptionEntry {
  std::string id;
  std::string label;
  bool operator==(const ProviderOptionEntry&) const = default;
};
// The registered providers by id (byte order, first of equal ids kept), a
// current id the registry does not know added under its own name, all
// behind "nuvex" / "Nuvex (Default)". Never fails: an unreadable registry
// offers only the default and the current id.
std::vector<ProviderOptionEntry> build_provider_options(const std::optional<std::string>& current_provider_id);
// The same from a listing the caller already has.
std::vector<ProviderOptionEntry> provider_options_from(std::vector<ProviderOptionEntry> registered,
                                                       const std::optional<std::string>& current_provider_id);

// provider, mode, model, thinking_effort, in that order.
std::vector<acp_sdk::SessionConfigOption> build_config_options(const acp_sdk::SessionModeState& modes,
                                                               const ModelSelection& models,
                                                               const provider_types::ModelConfig& model_config,
                                                               std::string_view provider_id,
                                                               const std::vector<ProviderOptionEntry>& providers,
                                                               const provider_types::ThinkingEffortSupport& support);

// What the agent's provider reports; the standard levels without one.
provider_types::ThinkingEffortSupport agent_thinking_effort_support(const agents::Agent& agent);

struct SessionSetupConfig {
  acp_sdk::SessionModeState modes;
  // Absent without a provider name, a model configuration or an inventory
  // entry for the provider.
  std::optional<std::vector<acp_sdk::SessionConfigOption>> config_options;
};
AcpResult<SessionSetupConfig> build_session_setup_config(const inventory::ProviderInventoryService* inventory,
                                                         const session::Session& session,
                                                         const provider_types::ThinkingEffortSupport& support);

// The product's usage notification and the standard usage_update of a
// session: tokens used are the session's total (0 when unknown or
// negative), the size its context limit, the cost in USD when known.
struct UsageUpdates {
  protocol_types::NuvexSessionNotification nuvex;
  acp_sdk::SessionNotification standard;
};
UsageUpdates build_usage_updates(const session::Session& session,
                                 const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit);
// The same for session `session_id` whose total is `used`.
UsageUpdates build_usage_updates(const std::string& session_id, std::optional<std::int64_t> used,
                                 const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit);

acp_sdk::AvailableCommand slash_command_to_available_command(const slash_commands::SlashCommandEntry& entry);

// The product's usage notification (only for clients that take the
// product's notifications), the usage_update, then the command list (empty
// while NUVEX_SLASH_COMMANDS_ENABLED is false). Stops at the first failed
// send and returns its error.
base::Expected<void, jsonrpc::CallError> send_session_setup_notifications(
    const acp_sdk::ClientConnection& connection, const session::Session& session,
    const std::optional<session::SessionUsageTotals>& totals, std::size_t context_limit, bool custom_notifications);

}  // namespace nuvex::acp::response_builder
