#pragma once

// What the system-prompt template learns about each extension, and what the
// tool-permission dialog shows about each tool.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::agents::extension {

struct ExtensionInfo {
  std::string name;
  // As the server gave them, with the working directory already filled in.
  std::string instructions;
  bool has_resources = false;
  bool operator==(const ExtensionInfo&) const = default;
};

// Exactly "name", "instructions", "has_resources", in this order: the
// template sees the list of them under `extensions`.
base::Json to_json(const ExtensionInfo& info);

struct ToolInfo {
  std::string name;
  std::string description;              // empty when the tool has none
  std::vector<std::string> parameters;  // names of the input parameters
  // As the permission store holds it; absent when nothing is stored.
  std::optional<config::StoredPermissionLevel> permission;
  bool operator==(const ToolInfo&) const = default;
};

}  // namespace nuvex::agents::extension
