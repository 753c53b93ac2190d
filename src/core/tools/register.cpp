#include "core/tools/register.hpp"

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace nuvex::tools {

void register_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& row : table_factories()) {
      agents::extension_manager::register_platform_extension_factory_if_absent(std::string(row.key), row.make);
    }
  });
}

std::shared_ptr<agents::mcp_client::McpClientTrait> not_available_yet(std::string_view key) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  std::lock_guard lock(mu);
  if (logged.emplace(key).second) base::log::info(fmt::format("{} extension is not available yet", key));
  return nullptr;
}

}  // namespace nuvex::tools
