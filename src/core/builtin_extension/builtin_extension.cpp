#include "core/builtin_extension/builtin_extension.hpp"

#include <mutex>
#include <shared_mutex>

#include "store/config/extension_config.hpp"

namespace nuvex::builtin_extension {

namespace {

// A thread lock, not a waiting one: every operation is a short map access.
struct Registry {
  std::shared_mutex mutex;
  BuiltinExtensionMap extensions;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_builtin_extensions(const BuiltinExtensionMap& extensions) {
  {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (const auto& [name, spawn] : extensions) r.extensions.insert_or_assign(name, spawn);
  }
  // The settings layer sits below this one and cannot ask the registry
  // itself; until something is registered it lists no built-in servers,
  // which is what the registry would answer anyway.
  config::set_builtin_extension_names_source(&get_builtin_extension_names);
}

std::optional<SpawnFn> get_builtin_extension(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  const auto it = r.extensions.find(name);
  if (it == r.extensions.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> get_builtin_extension_names() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.extensions.size());
  for (const auto& [name, spawn] : r.extensions) names.push_back(name);
  return names;
}

}  // namespace nuvex::builtin_extension
