#pragma once

// The in-process tools: one factory per row of the platform-extension table,
// registered with the extension manager's client registry.

#include <memory>
#include <span>
#include <string_view>

#include "core/tools/context.hpp"

namespace nuvex::tools {

// One row's factory.
struct TableFactory {
  std::string_view key;
  std::shared_ptr<agents::mcp_client::McpClientTrait> (*make)(const PlatformExtensionContext&);
};

// One entry per row of the platform-extension table.
std::span<const TableFactory> table_factories();

// Registers `table_factories()`, once per process, before anything starts an
// extension: the program's entry, the agent manager and test fixtures call
// it. A key that already has a factory (one a test put there) keeps it.
void register_all();

// The factory of a row whose client this build does not have yet: no client,
// and "<key> extension is not available yet" logged once per process.
std::shared_ptr<agents::mcp_client::McpClientTrait> not_available_yet(std::string_view key);

}  // namespace nuvex::tools
