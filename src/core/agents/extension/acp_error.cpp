#include "core/agents/extension/acp_error.hpp"

#include <fmt/format.h>

namespace nuvex::agents::extension {

jsonrpc::ErrorObject internal_error_with_context(const ExtensionError& error, std::string_view context) {
  return {jsonrpc::kInternalError, "Internal error", base::Json(fmt::format("{}: {}", context, error.display()))};
}

}  // namespace nuvex::agents::extension
