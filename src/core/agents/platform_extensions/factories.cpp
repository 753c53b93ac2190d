#include "core/agents/platform_extensions/factories.hpp"

#include <map>
#include <shared_mutex>

namespace nuvex::agents::platform_extensions {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, PlatformExtensionFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_platform_extension_factory(std::string key, PlatformExtensionFactory factory) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.factories.insert_or_assign(std::move(key), std::move(factory));
}

std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.factories.find(key);
  if (it == r.factories.end()) return std::nullopt;
  return it->second;
}

}  // namespace nuvex::agents::platform_extensions
