#pragma once

// What every platform extension's client is built from, and the two
// operations on it that several extensions share.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/providers/provider_slot.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::session {
class SessionManager;
}

namespace nuvex::agents::extension_manager {
class ExtensionManager;
}

namespace nuvex::agents::platform_extensions {

namespace scheduler {
class ScheduleTool;
}

using ProviderSlot = providers::ProviderSlot;

// Copied for each start: the shared handles are reference-counted clones,
// and the client owns its copy from then on.
struct PlatformExtensionContext {
  // The agent's provider; empty until the agent has one.
  std::shared_ptr<ProviderSlot> provider{};
  std::shared_ptr<session::SessionManager> session_manager{};
  // Filled by the manager with a handle to itself before each factory call;
  // it does not keep the manager alive.
  std::weak_ptr<extension_manager::ExtensionManager> extension_manager{};
  // The cron scheduler's tool; absent in an agent built without one.
  std::shared_ptr<scheduler::ScheduleTool> scheduler{};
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
  std::expected<provider_types::ModelConfig, std::string> model_config_for_session(
      std::string_view session_id) const;
};

}  // namespace nuvex::agents::platform_extensions
