#pragma once

// The one argument of `nuvex mcp`: which built-in server to serve.

#include <string_view>

#include "base/error.hpp"

namespace nuvex::mcp_servers {

class McpCommand {
 public:
  enum Kind { AutoVisualiser, ComputerController, Memory, Tutorial };

  constexpr McpCommand(Kind kind = AutoVisualiser) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // Case does not matter and spaces (U+0020, no other blank) are dropped:
  // "Computer Controller" is the computer controller, "computer\tcontroller"
  // nothing. Anything else fails with "Invalid command: " and the text as
  // typed.
  static base::Result<McpCommand> from_str(std::string_view text);

  constexpr Kind kind() const { return kind_; }
  // The registry name: "autovisualiser", "computercontroller", "memory",
  // "tutorial".
  std::string_view name() const;

  constexpr bool operator==(const McpCommand&) const = default;

 private:
  Kind kind_;
};

}  // namespace nuvex::mcp_servers
