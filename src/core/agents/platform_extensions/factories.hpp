#pragma once

// The factories of the in-process (platform) extensions, by extension key.
// The table of their descriptions lives in the settings layer; each
// extension registers its factory here when it is built, so the extension
// manager can start it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/providers/provider_slot.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::session {
class SessionManager;
}

namespace nuvex::agents::extension_manager {
class ExtensionManager;
}

namespace nuvex::agents::platform_extensions {

using ProviderSlot = providers::ProviderSlot;

// What a factory receives; copied for each start.
struct PlatformExtensionContext {
  std::shared_ptr<ProviderSlot> provider{};
  std::shared_ptr<session::SessionManager> session_manager{};
  // Filled by the manager with a handle to itself before each factory call.
  std::weak_ptr<extension_manager::ExtensionManager> extension_manager{};
  // A shared service some extensions need (the scheduler); opaque here.
  std::shared_ptr<void> service{};
  // Passed on unread.
  bool flag = false;
};

// The extension's client, or none when it cannot exist in this agent (an
// extension whose service the context lacks).
using PlatformExtensionFactory =
    std::function<std::shared_ptr<mcp_client::McpClientTrait>(const PlatformExtensionContext&)>;

// A key registered again gets the new factory.
void register_platform_extension_factory(std::string key, PlatformExtensionFactory factory);
std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key);

}  // namespace nuvex::agents::platform_extensions
