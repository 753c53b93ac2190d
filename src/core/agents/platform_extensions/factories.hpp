#pragma once

// The factories of the in-process (platform) extensions, by extension key.
// The table of their descriptions lives in the settings layer, which knows
// nothing of the clients; the agent side registers one factory per row here
// (`register_table_factories`) and the extension manager starts clients
// through them.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/agents/platform_extensions/context.hpp"

namespace nuvex::agents::platform_extensions {

// The extension's client, or none when it cannot exist in this agent (an
// extension whose service the context lacks, a store that cannot be made).
using PlatformExtensionFactory =
    std::function<std::shared_ptr<mcp_client::McpClientTrait>(const PlatformExtensionContext&)>;

// A key registered again gets the new factory.
void register_platform_extension_factory(std::string key, PlatformExtensionFactory factory);
// False, and nothing changed, when the key has a factory already.
bool register_platform_extension_factory_if_absent(std::string key, PlatformExtensionFactory factory);
// Registers the table's factories first (see below).
std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key);

// One row's factory as the agent side builds it.
struct TableFactory {
  std::string_view key;
  std::shared_ptr<mcp_client::McpClientTrait> (*make)(const PlatformExtensionContext&);
};

// One entry per row of the platform-extension table.
std::span<const TableFactory> table_factories();

// Registers `table_factories()`, once per process; a key that already has a
// factory (one a test put there) keeps it.
void register_table_factories();

// The factory of a row whose client this build does not have yet: no client,
// and "<key> extension is not available yet" logged once per process.
std::shared_ptr<mcp_client::McpClientTrait> not_available_yet(std::string_view key);

}  // namespace nuvex::agents::platform_extensions
