#include "core/agents/platform_extensions/factories.hpp"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.hpp"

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

bool register_platform_extension_factory_if_absent(std::string key, PlatformExtensionFactory factory) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  return r.factories.try_emplace(std::move(key), std::move(factory)).second;
}

std::optional<PlatformExtensionFactory> platform_extension_factory(std::string_view key) {
  register_table_factories();
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.factories.find(key);
  if (it == r.factories.end()) return std::nullopt;
  return it->second;
}

void register_table_factories() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& row : table_factories()) {
      register_platform_extension_factory_if_absent(std::string(row.key), row.make);
    }
  });
}

std::shared_ptr<mcp_client::McpClientTrait> not_available_yet(std::string_view key) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  std::lock_guard lock(mu);
  if (logged.emplace(key).second) base::log::info(fmt::format("{} extension is not available yet", key));
  return nullptr;
}

}  // namespace nuvex::agents::platform_extensions
