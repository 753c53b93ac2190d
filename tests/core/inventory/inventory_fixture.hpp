#pragma once

// A provider registry of the test's own, a real sessions.db in a temp folder,
// and the settings kept in the test root: what the inventory tests stand on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/inventory/refresh.hpp"
#include "core/inventory/service.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::inventory::testing {

struct FakeProvider {
  std::string id;
  std::string family = "openai";
  // Part of the key (the id is not): empty gives each id a host of its own.
  std::string host = "";
  std::vector<std::string> known = {};
  bool supports_refresh = true;
  bool configured = true;
  bool resolver_fails = false;
  std::optional<std::optional<std::string>> deprecated = std::nullopt;
  bool acp = false;
};

inline providers::ProviderEntry make_entry(const FakeProvider& p, std::shared_ptr<std::atomic<int>> host_bump = {}) {
  std::vector<provider_types::ModelInfo> models;
  for (const auto& name : p.known) models.push_back({.name = name, .context_limit = 4096});
  auto metadata = provider_types::ProviderMetadata::with_models(p.id, "Display " + p.id, "About " + p.id,
                                                                p.known.empty() ? "" : p.known.front(), models, "",
                                                                {provider_types::ConfigKey("KEY", true, true, {})});
  if (p.deprecated) metadata = std::move(metadata).with_deprecated(*p.deprecated);
  if (p.acp) metadata = std::move(metadata).with_setup({.acp = true});
  auto resolver = inventory_identity::make_identity_resolver(
      [p, host_bump]() -> base::Result<inventory_identity::InventoryIdentityInput> {
        if (p.resolver_fails) return base::fail("resolver failed");
        std::string host = p.host.empty() ? "https://" + p.id + ".test" : p.host;
        if (host_bump) host += "/" + std::to_string(host_bump->fetch_add(1));
        return inventory_identity::InventoryIdentityInput(p.id, p.family).with_public("host", host);
      });
  const bool configured = p.configured;
  return providers::ProviderEntry{
      .metadata = std::move(metadata),
      .provider_type = providers::ProviderType::Builtin,
      .constructor = nullptr,
      .tls_config = std::nullopt,
      .inventory_identity_resolver = std::move(resolver),
      .inventory_configured_resolver = inventory_identity::make_configured_test([configured] { return configured; }),
      .supports_inventory_refresh = p.supports_refresh,
      .toolshim = false,
      .cleanup = nullptr,
  };
}

class InventoryTest : public fakes::SettingsRootTest {
 protected:
  InventoryTest() : storage_(session::SessionStorage::create(data_.path()).value()) {}

  void add(const FakeProvider& p, std::shared_ptr<std::atomic<int>> host_bump = {}) {
    registry_->insert(make_entry(p, std::move(host_bump)));
  }

  ProviderInventoryService service() const {
    return ProviderInventoryService(storage_, InventoryProviderSource::of(registry_));
  }

  InventoryIdentity identity_of(std::string_view id) const {
    auto described = service().describe_provider(id);
    EXPECT_TRUE(described && *described);
    return (**described).identity;
  }

  // A connection of the test's own on the same database file.
  sqlite::Connection open_db() const {
    (void)storage_->pool({}).value();  // creates and migrates the file
    return sqlite::Connection::open(storage_->database_path()).value();
  }

  fakes::TempDir data_;
  std::shared_ptr<session::SessionStorage> storage_;
  std::shared_ptr<providers::ProviderRegistry> registry_ = std::make_shared<providers::ProviderRegistry>();
};

}  // namespace nuvex::inventory::testing
