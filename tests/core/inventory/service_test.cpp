#include "core/inventory/service.hpp"

#include <gtest/gtest.h>

#include "core/inventory/inventory_fixture.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::inventory {
namespace {

using testing::FakeProvider;
using testing::InventoryTest;

std::vector<std::string> ids_of(const std::vector<ProviderInventoryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.provider_id);
  return ids;
}

std::vector<std::string> model_ids(const ProviderInventoryEntry& entry) {
  std::vector<std::string> ids;
  for (const auto& m : entry.models) ids.push_back(m.id);
  return ids;
}

class InventoryServiceTest : public InventoryTest {};

TEST_F(InventoryServiceTest, EntriesAreInIdOrderWithoutRepeatsOrUnknowns) {
  for (const char* id : {"charlie", "alpha", "bravo"}) add({.id = id});
  const auto all = service().entries({});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
  const auto some = service().entries({"bravo", "alpha", "bravo", "nobody"});
  ASSERT_TRUE(some);
  EXPECT_EQ(ids_of(*some), (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(service().entry_for_provider("nobody").value(), std::nullopt);
}

TEST_F(InventoryServiceTest, ModelsComeFromTheStoreOnlyForRefreshableProviders) {
  add({.id = "fixed", .known = {"k1", "k2"}, .supports_refresh = false});
  add({.id = "listed", .known = {"k1"}});
  add({.id = "emptied", .known = {"k1"}});
  add({.id = "fresh", .known = {"k1"}});
  const auto svc = service();
  for (const char* id : {"fixed", "listed"})
    ASSERT_TRUE(svc.storage().store_refreshed_models_for_identity(identity_of(id), {"s1", "s2", "s3"}));
  ASSERT_TRUE(svc.storage().store_refreshed_models_for_identity(identity_of("emptied"), {}));

  const auto entries = svc.entries({}).value();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(model_ids(entries[0]), (std::vector<std::string>{}));            // emptied
  EXPECT_EQ(model_ids(entries[1]), (std::vector<std::string>{"k1", "k2"}));  // fixed
  EXPECT_FALSE(entries[1].last_updated_at == std::nullopt);                  // the times show even so
  EXPECT_EQ(model_ids(entries[2]), (std::vector<std::string>{"k1"}));        // fresh
  EXPECT_FALSE(entries[2].last_refresh_attempt_at);
  EXPECT_EQ(model_ids(entries[3]), (std::vector<std::string>{"s1", "s2", "s3"}));  // listed
}

TEST_F(InventoryServiceTest, DescriptorFlags) {
  add({.id = "old", .deprecated = std::optional<std::string>("new")});
  add({.id = "gone", .deprecated = std::optional<std::string>()});
  add({.id = "new", .configured = false});
  add({.id = "shaky", .resolver_fails = true});
  const auto svc = service();
  const auto old = svc.entry_for_provider("old").value().value();
  EXPECT_TRUE(old.deprecated);
  EXPECT_FALSE(old.visible_in_setup);
  EXPECT_EQ(old.replacement, "new");
  const auto gone = svc.entry_for_provider("gone").value().value();
  EXPECT_TRUE(gone.deprecated);
  EXPECT_EQ(gone.replacement, std::nullopt);
  const auto fresh = svc.entry_for_provider("new").value().value();
  EXPECT_FALSE(fresh.deprecated);
  EXPECT_TRUE(fresh.visible_in_setup);
  EXPECT_FALSE(fresh.configured);
  EXPECT_FALSE(fresh.available);

  // A failing resolver gives the provider an inventory of its own name.
  auto fallback = inventory_identity::fallback_inventory_identity("shaky");
  EXPECT_EQ(svc.describe_provider("shaky").value()->identity, std::move(fallback).into_identity().value());
}

TEST_F(InventoryServiceTest, RefreshStateAgreesWithTheEntry) {
  add({.id = "listed"});
  add({.id = "fixed", .supports_refresh = false});
  add({.id = "unset", .configured = false});
  const auto svc = service();
  ASSERT_TRUE(svc.storage().store_refreshed_models_for_identity(identity_of("listed"), {"s1"}));
  ASSERT_TRUE(refreshing_keys::insert(identity_of("unset").inventory_key));
  for (const char* id : {"listed", "fixed", "unset"}) {
    SCOPED_TRACE(id);
    const auto entry = svc.entry_for_provider(id).value().value();
    const auto state = svc.refresh_state(id).value().value();
    EXPECT_EQ(state.configured, entry.configured);
    EXPECT_EQ(state.supports_refresh, entry.supports_refresh);
    EXPECT_EQ(state.refreshing, entry.refreshing);
    EXPECT_EQ(state.last_updated_at, entry.last_updated_at);
  }
  EXPECT_TRUE(svc.refresh_state("unset").value()->refreshing);
  EXPECT_TRUE(svc.refresh_state("listed").value()->last_updated_at);
  refreshing_keys::erase(identity_of("unset").inventory_key);
  EXPECT_EQ(svc.refresh_state("nobody").value(), std::nullopt);
}

TEST_F(InventoryServiceTest, AcpAgentIsConfiguredOnlyBySettings) {
  add({.id = "agent", .acp = true});
  const auto svc = service();
  auto entry = svc.entry_for_provider("agent").value().value();
  EXPECT_TRUE(entry.acp);
  EXPECT_TRUE(entry.available);
  EXPECT_FALSE(entry.configured);
  ASSERT_TRUE(config::providers::set_provider_entry(config::Config::global(), "agent", {true, "", true}));
  EXPECT_TRUE(svc.entry_for_provider("agent").value()->configured);
}

TEST_F(InventoryServiceTest, OneDamagedRowLeavesTheOthersListed) {
  add({.id = "a", .host = "https://a.test"});
  add({.id = "b", .host = "https://b.test"});
  const auto svc = service();
  ASSERT_TRUE(svc.storage().store_refreshed_models_for_identity(identity_of("a"), {"a1"}));
  ASSERT_TRUE(svc.storage().store_refreshed_models_for_identity(identity_of("b"), {"b1"}));
  auto conn = open_db();
  ASSERT_TRUE(
      conn.exec("UPDATE provider_inventory_entries SET last_refresh_attempt_at = 'garbage' "
                "WHERE provider_id = 'a'"));
  const auto entries = svc.entries({});
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(model_ids((*entries)[0]), (std::vector<std::string>{"a1"}));
  EXPECT_FALSE((*entries)[0].last_refresh_attempt_at);
  EXPECT_TRUE((*entries)[1].last_refresh_attempt_at);
}

TEST_F(InventoryServiceTest, ATaskThatThrowsFailsTheListWithItsContext) {
  add({.id = "a"});
  add({.id = "boom"});
  auto source = InventoryProviderSource::of(registry_);
  auto inner = source.get;
  source.get = [inner](std::string_view id) -> base::Result<providers::ProviderEntry> {
    if (id == "boom") throw std::runtime_error("lookup exploded");
    return inner(id);
  };
  const auto entries = ProviderInventoryService(storage_, source).entries({});
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "provider inventory task panicked");
  EXPECT_NE(entries.error().full_message().find("lookup exploded"), std::string::npos)
      << entries.error().full_message();
}

TEST_F(InventoryServiceTest, StoredModelIdsFollowTheCurrentKey) {
  add({.id = "p", .host = "https://one.test", .known = {"k"}});
  ASSERT_TRUE(service().storage().store_refreshed_models_for_identity(identity_of("p"), {"s1", "s2"}));
  EXPECT_EQ(service().stored_model_ids("p").value(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(service().stored_model_ids("ghost").value(), std::nullopt);
  // Another host is another configuration, with nothing stored yet.
  add({.id = "p", .host = "https://two.test", .known = {"k"}});
  EXPECT_EQ(service().stored_model_ids("p").value(), std::nullopt);
}

TEST_F(InventoryServiceTest, EntryJsonUsesCamelCaseKeys) {
  add({.id = "a", .known = {"k1"}});
  const auto svc = service();
  ASSERT_TRUE(svc.storage().mark_refresh_started(identity_of("a")));
  const auto j = to_json(svc.entry_for_provider("a").value().value());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"providerId", "providerName", "description", "defaultModel", "configured",
                                            "available", "providerType", "acp", "visibleInSetup", "deprecated",
                                            "replacement", "configKeys", "setupSteps", "supportsRefresh", "refreshing",
                                            "models", "lastUpdatedAt", "lastRefreshAttemptAt", "lastRefreshError"}));
  EXPECT_EQ(j["providerType"], "Builtin");
  EXPECT_EQ(j["configKeys"][0]["name"], "KEY");
  EXPECT_TRUE(j["lastUpdatedAt"].is_null());
  EXPECT_TRUE(j["lastRefreshAttemptAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(j["models"][0]["id"], "k1");
}

}  // namespace
}  // namespace nuvex::inventory
