#pragma once

#include <string>

#include "base/json.hpp"

namespace nuvex::mcp {

// A notification a server sent ("notifications/progress",
// "notifications/message", ...), as it came.
struct ServerNotification {
  std::string method;
  base::Json params;  // null when the server sent none
  bool operator==(const ServerNotification&) const = default;
};

}  // namespace nuvex::mcp
