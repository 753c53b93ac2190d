#pragma once

// A tool's request to enable or disable another extension for the running
// session, carried in its result's `_meta` under "nuvex_extension_mutation".
// Only platform extensions may make one; the lease strips it from every
// other extension's results.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::extension_manager {

inline constexpr std::string_view kExtensionMutationKey = "nuvex_extension_mutation";

struct ExtensionMutation {
  enum class Action { Enable, Disable };
  Action action = Action::Enable;
  // As the tool wrote it; the extension is found by its key.
  std::string name;

  static ExtensionMutation enable(std::string name) { return {Action::Enable, std::move(name)}; }
  static ExtensionMutation disable(std::string name) { return {Action::Disable, std::move(name)}; }

  // {"action": "enable"|"disable", "name": ...}
  base::Json to_json() const;
  // That object (members in any order) or ["enable"|"disable", name];
  // anything else is no mutation.
  static std::optional<ExtensionMutation> from_json(const base::Json& value);

  // Writes the mutation into the result's `_meta` (created when missing),
  // replacing an earlier one in place.
  void attach(mcp::CallToolResult& result) const;
  // Removes the key from the result's `_meta` (and `_meta` when that leaves
  // it empty) and reads what it held; none when it was missing or not a
  // mutation.
  static std::optional<ExtensionMutation> take(mcp::CallToolResult& result);

  bool operator==(const ExtensionMutation&) const = default;
};

}  // namespace nuvex::agents::extension_manager
