#pragma once

// How a tool of the extension-manager extension fails, with the texts the
// model reads.

#include <string>

namespace nuvex::tools::ext_manager {

struct ExtensionManagerToolError {
  enum class Kind { UnknownTool, MissingParameter, OperationFailed, BadArguments };
  Kind kind;
  std::string detail;

  static ExtensionManagerToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
  static ExtensionManagerToolError missing_parameter(std::string name) {
    return {Kind::MissingParameter, std::move(name)};
  }
  static ExtensionManagerToolError failed(std::string message) { return {Kind::OperationFailed, std::move(message)}; }
  static ExtensionManagerToolError bad_arguments(std::string reader_error) {
    return {Kind::BadArguments, std::move(reader_error)};
  }

  // "Unknown tool: ", "Missing required parameter: ", "Extension operation
  // failed: " or "Failed to deserialize parameters: ", then the detail.
  std::string display() const;
};

}  // namespace nuvex::tools::ext_manager
