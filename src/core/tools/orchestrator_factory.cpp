#include "core/tools/orchestrator_factory.hpp"

#include <mutex>
#include <utility>

#include "core/tools/register.hpp"

namespace nuvex::tools {

namespace {

struct Slot {
  std::mutex mu;
  extension_manager::PlatformExtensionFactory factory;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

extension_manager::PlatformExtensionFactory set_orchestrator_factory(
    extension_manager::PlatformExtensionFactory factory) {
  std::lock_guard lock(slot().mu);
  return std::exchange(slot().factory, std::move(factory));
}

std::shared_ptr<mcp_client::McpClientTrait> make_orchestrator(const PlatformExtensionContext& context) {
  extension_manager::PlatformExtensionFactory factory;
  {
    std::lock_guard lock(slot().mu);
    factory = slot().factory;
  }
  if (!factory) return not_available_yet("orchestrator");
  return factory(context);
}

}  // namespace nuvex::tools
