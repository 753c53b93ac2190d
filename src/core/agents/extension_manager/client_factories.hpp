#pragma once

// The factories of the in-process (platform) extensions, by extension key,
// and the context every one of them is built from. The manager starts
// clients through this registry; the tools fill it at start-up
// (`tools::register_all`), so the manager never names a tool.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/agents/extension_manager/schedule_tool.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/providers/provider_slot.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::session {
class SessionManager;
}

namespace nuvex::agents::extension_manager {

class ExtensionManager;

// Copied for each start: the shared handles are reference-counted clones,
// and the client owns its copy from then on.
struct PlatformExtensionContext {
  // The agent's provider; empty until the agent has one.
  std::shared_ptr<providers::ProviderSlot> provider{};
  std::shared_ptr<session::SessionManager> session_manager{};
  // Filled by the manager with a handle to itself before each factory call;
  // it does not keep the manager alive.
  std::weak_ptr<ExtensionManager> extension_manager{};
  // The cron scheduler's tool; absent in an agent built without one.
  std::shared_ptr<ScheduleTool> scheduler{};
  // For the developer extension's shell: probe the login shell's PATH in
  // the background.
  bool login_path_probe = false;

  // `result` with {"method": "platform_event", "params": params + "extension"
  // + "event_type"} under "platform_notification" in its `_meta` (other
  // `_meta` members kept). Keys of `params` keep their place; a caller's
  // "extension" or "event_type" is overwritten.
  static mcp::CallToolResult result_with_platform_notification(mcp::CallToolResult result,
                                                               std::string_view extension_name,
                                                               std::string_view event_type, base::Json params);

  // The model settings for calls made on behalf of `session_id`: the
  // session's stored ones, else those of the active provider and model.
  // Fails with "Could not resolve model config: ..." texts.
  base::Expected<provider_types::ModelConfig, std::string> model_config_for_session(std::string_view session_id) const;
  // The same for one call, from the calling turn's facts when it has them
  // (with the turn's settings), reading nothing.
  base::Expected<provider_types::ModelConfig, std::string> model_config_for_call(const ToolCallContext& context) const;
};

// The extension's client, or none when it cannot exist in this agent (an
// extension whose service the context lacks, a store that cannot be made).
using PlatformExtensionFactory =
    std::function<std::shared_ptr<mcp_client::McpClientTrait>(const PlatformExtensionContext&)>;

// A key registered again gets the new factory.
void register_platform_extension_factory(std::string key, PlatformExtensionFactory factory);
// False, and nothing changed, when the key has a factory already.
bool register_platform_extension_factory_if_absent(std::string key, PlatformExtensionFactory factory);
std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key);

}  // namespace nuvex::agents::extension_manager
