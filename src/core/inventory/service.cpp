#include "core/inventory/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <shared_mutex>
#include <variant>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/model_setup.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::inventory {

namespace {

struct RefreshingSet {
  std::shared_mutex lock;
  std::set<std::string, std::less<>> keys;
};

// Never destroyed: a detached refresh may still release its key while the
// process exits.
RefreshingSet& refreshing_set() {
  static RefreshingSet* const set = new RefreshingSet;
  return *set;
}

base::Json optional_json(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

base::Json optional_json(const std::optional<TimePoint>& value) {
  return value ? base::Json(format_inventory_time(*value)) : base::Json(nullptr);
}

base::Json config_key_json(const provider_types::ConfigKey& key) {
  return {{"name", key.name},
          {"required", key.required},
          {"secret", key.secret},
          {"default", optional_json(key.default_value)},
          {"oauthFlow", key.oauth_flow},
          {"deviceCodeFlow", key.device_code_flow},
          {"primary", key.primary}};
}

bool setup_says_acp(const provider_types::ProviderMetadata& metadata) {
  return metadata.setup && metadata.setup->acp;
}

}  // namespace

namespace refreshing_keys {

bool contains(std::string_view key) {
  auto& set = refreshing_set();
  std::shared_lock lk(set.lock);
  return set.keys.contains(key);
}

bool insert(std::string_view key) {
  auto& set = refreshing_set();
  std::unique_lock lk(set.lock);
  return set.keys.emplace(key).second;
}

void erase(std::string_view key) {
  auto& set = refreshing_set();
  std::unique_lock lk(set.lock);
  if (auto found = set.keys.find(key); found != set.keys.end()) set.keys.erase(found);
}

}  // namespace refreshing_keys

InventoryProviderSource InventoryProviderSource::process_registry() {
  return {
      .get = [](std::string_view name) { return providers::init::get_from_registry(name); },
      .names = []() -> base::Result<std::vector<std::string>> {
        std::vector<std::string> names;
        for (auto& [metadata, type] : NUVEX_TRY(providers::init::providers())) names.push_back(metadata.name);
        return names;
      },
  };
}

InventoryProviderSource InventoryProviderSource::of(std::shared_ptr<const providers::ProviderRegistry> registry) {
  return {
      .get = [registry](std::string_view name) -> base::Result<providers::ProviderEntry> {
        if (const auto* entry = registry->find(name)) return *entry;
        return base::fail(fmt::format("Unknown provider: {}", name));
      },
      .names = [registry]() -> base::Result<std::vector<std::string>> {
        std::vector<std::string> names;
        for (auto& [metadata, type] : registry->all_metadata_with_types()) names.push_back(metadata.name);
        return names;
      },
  };
}

base::Json to_json(const ProviderInventoryEntry& entry) {
  base::Json keys = base::Json::array();
  for (const auto& key : entry.config_keys) keys.push_back(config_key_json(key));
  base::Json models = base::Json::array();
  for (const auto& model : entry.models) models.push_back(to_json(model));
  base::Json j = base::Json::object();
  j["providerId"] = entry.provider_id;
  j["providerName"] = entry.provider_name;
  j["description"] = entry.description;
  j["defaultModel"] = entry.default_model;
  j["configured"] = entry.configured;
  j["available"] = entry.available;
  j["providerType"] = providers::to_string(entry.provider_type);
  j["acp"] = entry.acp;
  j["visibleInSetup"] = entry.visible_in_setup;
  j["deprecated"] = entry.deprecated;
  j["replacement"] = optional_json(entry.replacement);
  j["configKeys"] = std::move(keys);
  j["setupSteps"] = entry.setup_steps;
  j["supportsRefresh"] = entry.supports_refresh;
  j["refreshing"] = entry.refreshing;
  j["models"] = std::move(models);
  j["lastUpdatedAt"] = optional_json(entry.last_updated_at);
  j["lastRefreshAttemptAt"] = optional_json(entry.last_refresh_attempt_at);
  j["lastRefreshError"] = optional_json(entry.last_refresh_error);
  return j;
}

ProviderInventoryService::ProviderInventoryService(std::shared_ptr<session::SessionStorage> storage,
                                                   InventoryProviderSource source)
    : storage_(std::move(storage)), source_(std::make_shared<const InventoryProviderSource>(std::move(source))) {}

std::vector<std::string> ProviderInventoryService::resolve_provider_ids(
    const std::vector<std::string>& provider_ids) const {
  std::vector<std::string> ids = provider_ids;
  if (ids.empty()) {
    auto names = source_->names();
    if (names) ids = std::move(*names);
    else base::log::warn("failed to list registered providers", {{"error", names.error().full_message()}});
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

base::Result<std::optional<InventoryProviderDescriptor>> ProviderInventoryService::describe_provider(
    std::string_view provider_id) const {
  auto found = source_->get(provider_id);
  if (!found) return std::nullopt;
  const providers::ProviderEntry& entry = *found;
  const auto& metadata = entry.metadata;

  auto input = entry.inventory_identity();
  if (!input) input = inventory_identity::fallback_inventory_identity(provider_id);
  auto identity = NUVEX_TRY(std::move(*input).into_identity());

  const bool acp = setup_says_acp(metadata);
  const bool available = entry.inventory_configured();
  bool configured = available;
  if (acp) {
    const auto settings = config::providers::get_provider_entry(config::Config::global(), provider_id);
    configured = settings && settings->enabled && settings->configured;
  }
  const bool shim = entry.toolshim || providers::global_toolshim();

  return InventoryProviderDescriptor{
      .provider_id = metadata.name,
      .display_name = metadata.display_name,
      .description = metadata.description,
      .default_model = metadata.default_model,
      .identity = std::move(identity),
      .config_keys = metadata.config_keys,
      .setup_steps = metadata.setup_steps,
      .known_models = metadata.known_models,
      .replacement = metadata.deprecated ? *metadata.deprecated : std::nullopt,
      .configured = configured,
      .available = available,
      .acp = acp,
      .visible_in_setup = !metadata.deprecated.has_value(),
      .deprecated = metadata.deprecated.has_value(),
      .supports_refresh = entry.supports_inventory_refresh,
      .toolshim = shim,
      .provider_type = entry.provider_type,
  };
}

base::Result<std::optional<ProviderInventoryEntry>> ProviderInventoryService::entry_for_provider(
    std::string_view provider_id) const {
  auto described = NUVEX_TRY(describe_provider(provider_id));
  if (!described) return std::nullopt;
  auto& d = *described;
  const auto snapshot = NUVEX_TRY(storage_.read_snapshot(d.identity.inventory_key));
  ProviderInventoryEntry entry{
      .provider_id = d.provider_id,
      .provider_name = d.display_name,
      .description = d.description,
      .default_model = d.default_model,
      .configured = d.configured,
      .available = d.available,
      .provider_type = d.provider_type,
      .acp = d.acp,
      .visible_in_setup = d.visible_in_setup,
      .deprecated = d.deprecated,
      .replacement = d.replacement,
      .config_keys = std::move(d.config_keys),
      .setup_steps = std::move(d.setup_steps),
      .supports_refresh = d.supports_refresh,
      .refreshing = refreshing_keys::contains(d.identity.inventory_key),
      .models =
          inventory_models_from_snapshot(snapshot, d.identity.provider_family, d.known_models, d.supports_refresh),
  };
  if (snapshot) {
    entry.last_updated_at = snapshot->last_updated_at;
    entry.last_refresh_attempt_at = snapshot->last_refresh_attempt_at;
    entry.last_refresh_error = snapshot->last_refresh_error;
  }
  return entry;
}

base::Result<std::optional<InventoryRefreshState>> ProviderInventoryService::refresh_state(
    std::string_view provider_id) const {
  const auto described = NUVEX_TRY(describe_provider(provider_id));
  if (!described) return std::nullopt;
  const auto& d = *described;
  const auto snapshot = NUVEX_TRY(storage_.read_entry(d.identity.inventory_key));
  return InventoryRefreshState{
      .configured = d.configured,
      .supports_refresh = d.supports_refresh,
      .refreshing = refreshing_keys::contains(d.identity.inventory_key),
      .last_updated_at = snapshot ? snapshot->last_updated_at : std::nullopt,
  };
}

std::optional<ProviderInventoryEntry> ProviderInventoryService::find_entry_for_provider(
    std::string_view provider_id) const {
  auto entry = entry_for_provider(provider_id);
  if (entry) return std::move(*entry);
  base::log::warn("failed to look up provider inventory entry",
                  {{"provider", provider_id}, {"error", entry.error().full_message()}});
  return std::nullopt;
}

base::Result<std::vector<ProviderInventoryEntry>> ProviderInventoryService::entries(
    const std::vector<std::string>& provider_ids) const {
  using Outcome = base::Result<std::optional<ProviderInventoryEntry>>;
  struct Panicked {
    std::string what;
  };
  std::vector<base::JoinHandle<std::variant<Outcome, Panicked>>> jobs;
  for (auto& id : resolve_provider_ids(provider_ids)) {
    jobs.push_back(base::spawn([service = *this, id = std::move(id)]() -> std::variant<Outcome, Panicked> {
      try {
        return service.entry_for_provider(id);
      } catch (const std::exception& e) {
        return Panicked{e.what()};
      } catch (...) {
        return Panicked{"unknown exception"};
      }
    }));
  }
  // Every job is joined even after a failure, so none outlives the call.
  std::vector<ProviderInventoryEntry> out;
  std::optional<base::Error> failure;
  for (auto& job : jobs) {
    auto result = job.join();
    if (failure) continue;
    if (auto* panicked = std::get_if<Panicked>(&result)) {
      failure = base::Error(panicked->what).context("provider inventory task panicked");
      continue;
    }
    auto& outcome = std::get<Outcome>(result);
    if (!outcome) failure = std::move(outcome).error();
    else if (*outcome) out.push_back(std::move(**outcome));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

base::Result<std::optional<std::vector<std::string>>> ProviderInventoryService::stored_model_ids(
    std::string_view provider_id) const {
  const auto described = NUVEX_TRY(describe_provider(provider_id));
  if (!described) return std::nullopt;
  const auto snapshot = NUVEX_TRY(storage_.read_snapshot(described->identity.inventory_key));
  if (!snapshot) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(snapshot->models.size());
  for (const auto& model : snapshot->models) ids.push_back(model.id);
  return ids;
}

base::Result<void> ProviderInventoryService::ensure_refresh_identity_current(std::string_view provider_id,
                                                                             const InventoryIdentity& expected) const {
  auto entry = NUVEX_TRY(source_->get(provider_id));
  auto input = NUVEX_TRY(entry.inventory_identity());
  const InventoryIdentity current = NUVEX_TRY(std::move(input).into_identity());
  if (current != expected) return base::fail("provider inventory identity changed before refresh completed");
  return {};
}

}  // namespace nuvex::inventory
