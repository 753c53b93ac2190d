#pragma once

// The provider inventory: per registered provider, its setup state, its
// model list (stored by a refresh, else the metadata's known models) and how
// fresh that list is. Thread safety: a service is cheap to copy and copies
// share everything; every operation may run from several threads at once.
// The service caches nothing of the database and reads it on each request.
//
// Which inventory keys are being refreshed is one set for the whole process,
// shared by every service, so two clients with services of their own never
// refresh one key at the same time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/inventory/models.hpp"
#include "core/inventory/storage.hpp"
#include "providers/registry.hpp"

namespace nuvex::inventory {

// Where the service finds providers: the process registry, or a test's.
struct InventoryProviderSource {
  std::function<base::Result<providers::ProviderEntry>(std::string_view)> get;
  // Every registered name, in any order.
  std::function<base::Result<std::vector<std::string>>()> names;

  // The process-wide registry under the desktop-only policy.
  static InventoryProviderSource process_registry();
  static InventoryProviderSource of(std::shared_ptr<const providers::ProviderRegistry> registry);
};

// The service's view of one registered provider.
struct InventoryProviderDescriptor {
  std::string provider_id;
  std::string display_name;
  std::string description;
  std::string default_model;
  InventoryIdentity identity;
  std::vector<provider_types::ConfigKey> config_keys;
  std::vector<std::string> setup_steps;
  std::vector<provider_types::ModelInfo> known_models;
  std::optional<std::string> replacement;
  bool configured = false;
  bool available = false;  // the registry's configured test, even for ACP agents
  bool acp = false;
  bool visible_in_setup = true;
  bool deprecated = false;
  bool supports_refresh = false;
  bool toolshim = false;
  providers::ProviderType provider_type = providers::ProviderType::Builtin;
};

struct ProviderInventoryEntry {
  std::string provider_id{};
  std::string provider_name{};
  std::string description{};
  std::string default_model{};
  bool configured = false;
  bool available = false;
  providers::ProviderType provider_type = providers::ProviderType::Builtin;
  bool acp = false;
  bool visible_in_setup = true;
  bool deprecated = false;
  std::optional<std::string> replacement{};
  std::vector<provider_types::ConfigKey> config_keys{};
  std::vector<std::string> setup_steps{};
  bool supports_refresh = false;
  bool refreshing = false;  // as the entry was built
  std::vector<InventoryModel> models{};
  std::optional<TimePoint> last_updated_at{};
  std::optional<TimePoint> last_refresh_attempt_at{};
  std::optional<std::string> last_refresh_error{};
};

// What deciding on a refresh needs of a provider's entry: no model list.
struct InventoryRefreshState {
  bool configured = false;
  bool supports_refresh = false;
  bool refreshing = false;
  std::optional<TimePoint> last_updated_at{};
};

// camelCase keys as the ACP methods send them; times in the stored form.
base::Json to_json(const ProviderInventoryEntry& entry);

// The process-wide set of inventory keys whose refresh is under way. The
// lock is held for one test, insertion or removal, never across other work.
namespace refreshing_keys {
bool contains(std::string_view key);
// False when the key was already there.
bool insert(std::string_view key);
// A key that is not there is ignored.
void erase(std::string_view key);
}  // namespace refreshing_keys

class ProviderInventoryService {
 public:
  // Touches no database until asked.
  explicit ProviderInventoryService(std::shared_ptr<session::SessionStorage> storage,
                                    InventoryProviderSource source = InventoryProviderSource::process_registry());

  // The given ids, or every registered name when none are given; sorted
  // byte-wise, without repeats. A registry that cannot be listed lists none.
  std::vector<std::string> resolve_provider_ids(const std::vector<std::string>& provider_ids) const;

  // Nothing for an id no provider has. A failing identity resolver falls back
  // to the identity of the id alone.
  base::Result<std::optional<InventoryProviderDescriptor>> describe_provider(std::string_view provider_id) const;
  base::Result<std::optional<ProviderInventoryEntry>> entry_for_provider(std::string_view provider_id) const;
  // The fields of `entry_for_provider` that say whether a refresh is due,
  // read without the model rows.
  base::Result<std::optional<InventoryRefreshState>> refresh_state(std::string_view provider_id) const;
  // Errors are logged and read as nothing.
  std::optional<ProviderInventoryEntry> find_entry_for_provider(std::string_view provider_id) const;
  // One job per provider on the task pool, results in the order of
  // `resolve_provider_ids`; unknown ids are left out and the first failure
  // in that order fails the whole list.
  base::Result<std::vector<ProviderInventoryEntry>> entries(const std::vector<std::string>& provider_ids) const;

  // The model ids stored under the provider's current inventory key, as
  // stored; nothing for an unknown provider or a key never stored.
  base::Result<std::optional<std::vector<std::string>>> stored_model_ids(std::string_view provider_id) const;

  // The identity the provider has now, for checking that a refresh still
  // stores under the key it was planned for.
  base::Result<void> ensure_refresh_identity_current(std::string_view provider_id,
                                                     const InventoryIdentity& expected) const;

  const InventoryStorage& storage() const { return storage_; }

 private:
  InventoryStorage storage_;
  std::shared_ptr<const InventoryProviderSource> source_;
};

}  // namespace nuvex::inventory
