#include "provider_types/setup_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::canonical {
namespace {

using provider_types::ConfigKey;
using provider_types::ProviderMetadata;

ProviderSetupMetadata with_method(ProviderSetupMethod method) { return {.setup_method = method}; }

TEST(SetupField, LabelsAndPlaceholdersComeFromTheOverrideElseFromTheSetting) {
  const ConfigKey secret("ACME_API_KEY", true, true, std::nullopt, true);
  const ConfigKey host("ACME_HOST", false, false, "https://acme", true);
  const auto single = with_method(ProviderSetupMethod::SingleApiKey);
  const auto fields = with_method(ProviderSetupMethod::ConfigFields);
  struct Case {
    const char* what;
    ConfigKey key;
    ProviderSetupMetadata setup;
    ProviderSetupField expected;
  };
  const std::vector<Case> cases = {
      {"single-key secret",
       secret,
       single,
       {"ACME_API_KEY", "API Key", "Paste your API key", std::nullopt, true, true}},
      {"config-fields secret",
       secret,
       fields,
       {"ACME_API_KEY", "Acme API Key", std::nullopt, std::nullopt, true, true}},
      {"override without placeholder on a single-key secret",
       secret,
       ProviderSetupMetadata(single).with_field("ACME_API_KEY", "Token"),
       {"ACME_API_KEY", "Token", "Paste your API key", std::nullopt, true, true}},
      {"override on a plain setting keeps the setting's default",
       host,
       ProviderSetupMetadata(single).with_field("ACME_HOST", "Host URL"),
       {"ACME_HOST", "Host URL", std::nullopt, "https://acme", false, false}},
      {"the first matching override wins and its default replaces the setting's",
       host,
       ProviderSetupMetadata(fields)
           .with_field("acme_host", "Wrong case")
           .with_field("ACME_HOST", "Host", "https://your.host", "https://own")
           .with_field("ACME_HOST", "Second"),
       {"ACME_HOST", "Host", "https://your.host", "https://own", false, false}},
      {"plain setting without override",
       host,
       single,
       {"ACME_HOST", "Acme Host", std::nullopt, "https://acme", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_field(c.key, c.setup), c.expected) << c.what;
}

ProviderMetadata provider(std::string name, std::string display, std::optional<ProviderSetupMetadata> setup,
                          std::string doc_link = "", std::vector<ConfigKey> keys = {}) {
  auto m = ProviderMetadata(std::move(name), std::move(display), "about " + display, "m", {}, std::move(doc_link),
                            std::move(keys));
  if (!setup) return m;
  return std::move(m).with_setup(std::move(*setup));
}

TEST(SetupCatalog, StartsWithTheOwnEntryEvenWhenNoProviderHasASetup) {
  const std::vector<ProviderMetadata> none = {provider("plain", "Plain", std::nullopt)};
  const auto entries = get_setup_catalog_entries(none);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (ProviderSetupCatalogEntry{.provider_id = "nuvex",
                                                   .name = "Nuvex",
                                                   .description = "Tarsk's open-source coding agent",
                                                   .category = ProviderSetupCategory::Agent,
                                                   .setup_method = ProviderSetupMethod::None,
                                                   .group = ProviderSetupGroup::Default,
                                                   .aliases = {"nuvex"}}));
}

TEST(SetupCatalog, OrdersByGroupCategoryNameThenIdAndCarriesTheSetup) {
  const auto additional = ProviderSetupMetadata{.group = ProviderSetupGroup::Additional};
  const auto agent = ProviderSetupMetadata{.category = ProviderSetupCategory::Agent};
  const std::vector<ProviderMetadata> providers = {
      provider("z-extra", "Extra", additional),
      provider("b-model", "Same", ProviderSetupMetadata{}),
      provider("a-model", "Same", ProviderSetupMetadata{}),
      provider("agent", "Zed Agent", agent),
      provider("hidden", "Hidden", std::nullopt),
      provider("lower", "alpha", ProviderSetupMetadata{}),
  };
  std::vector<std::string> order;
  for (const auto& e : get_setup_catalog_entries(providers)) order.push_back(e.provider_id);
  // Byte order puts "Same" before "alpha".
  EXPECT_EQ(order, (std::vector<std::string>{"nuvex", "agent", "a-model", "b-model", "lower", "z-extra"}));
}

TEST(SetupCatalog, AnEntryTakesPrimarySettingsAsFieldsAndFallsBackToTheModelDocs) {
  ProviderSetupMetadata setup{.category = ProviderSetupCategory::Agent,
                              .acp = true,
                              .setup_method = ProviderSetupMethod::CliAuth,
                              .group = ProviderSetupGroup::Additional,
                              .aliases = {"x"},
                              .native_connect_query = "query",
                              .binary_name = "bin",
                              .setup_capabilities = {.install = true, .auth_status = true},
                              .show_only_when_installed = true};
  setup = std::move(setup).with_field("X_HOST", "Host");
  const std::vector<ConfigKey> keys = {ConfigKey("X_KEY", true, true, std::nullopt, true),
                                       ConfigKey("X_TIMEOUT", false, false, "60"),
                                       ConfigKey("X_HOST", false, false, std::nullopt, true)};

  auto entry = setup_entry_from_metadata(provider("x", "X", setup, "https://models", keys));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider_id, "x");
  EXPECT_EQ(entry->description, "about X");
  EXPECT_EQ(entry->fields, (std::vector<ProviderSetupField>{
                               {"X_KEY", "X Key", std::nullopt, std::nullopt, true, true},
                               {"X_HOST", "Host", std::nullopt, std::nullopt, false, false},
                           }));
  EXPECT_EQ(entry->docs_url, "https://models");
  EXPECT_TRUE(entry->acp);
  EXPECT_EQ(entry->setup_method, ProviderSetupMethod::CliAuth);
  EXPECT_EQ(entry->group, ProviderSetupGroup::Additional);
  EXPECT_EQ(entry->native_connect_query, "query");
  EXPECT_EQ(entry->binary_name, "bin");
  EXPECT_TRUE(entry->show_only_when_installed);
  EXPECT_EQ(entry->aliases, std::vector<std::string>{"x"});
  EXPECT_TRUE(entry->supports_install);
  EXPECT_FALSE(entry->supports_auth);
  EXPECT_TRUE(entry->supports_auth_status);

  EXPECT_EQ(setup_entry_from_metadata(provider("x", "X", std::move(setup).with_docs_url("https://own"), "https://m"))
                ->docs_url,
            "https://own");
  EXPECT_EQ(setup_entry_from_metadata(provider("x", "X", ProviderSetupMetadata{}))->docs_url, std::nullopt);
  EXPECT_FALSE(setup_entry_from_metadata(provider("x", "X", std::nullopt)));
}

}  // namespace
}  // namespace nuvex::canonical
