// The provider list, the default provider and model, and the read-only
// catalog methods, called on a connection's agent the way the dispatcher
// calls them, over real settings files, a real inventory database and the
// process registry.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acp/agent.hpp"
#include "acp/custom_methods.hpp"
#include "acp/providers_listing.hpp"
#include "acp_sdk/errors.hpp"
#include "core/inventory/inventory_fixture.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::jsonrpc {
void PrintTo(const ErrorObject& error, std::ostream* out) { *out << base::to_compact(to_json(error)); }
}  // namespace nuvex::jsonrpc

namespace nuvex::acp {
namespace {

using base::Json;
using inventory::testing::FakeProvider;
namespace records = protocol_types;

jsonrpc::ErrorObject invalid(std::string text) { return acp_sdk::invalid_params(Json(std::move(text))); }
jsonrpc::ErrorObject internal(std::string text) { return acp_sdk::internal_error(Json(std::move(text))); }

std::set<std::string> registered_names() {
  std::set<std::string> names;
  auto listing = providers::init::providers();
  EXPECT_TRUE(listing);
  if (listing)
    for (const auto& entry : *listing) names.insert(entry.first.name);
  return names;
}

std::filesystem::path config_file() { return config::Config::global().path(); }

class DefaultsTest : public inventory::testing::InventoryTest {
 protected:
  DefaultsTest() {
    add({.id = "ready", .known = {"r-1"}});
    add({.id = "bare", .configured = false});
    add({.id = "local", .known = {"qwen", "llama"}});
    NuvexAcpAgentParts parts;
    parts.provider_inventory = std::make_shared<inventory::ProviderInventoryService>(service());
    agent_ = NuvexAcpAgent::create(std::move(parts));
  }

  AcpResult<records::DefaultsReadResponse> save(std::string provider, std::optional<std::string> model = {}) {
    return dispatch_defaults_save(agent_->context(), agent_->sessions(), agent_->connection(),
                                  {std::move(provider), std::move(model)}, {}, {});
  }
  records::DefaultsReadResponse read() {
    return dispatch_defaults_read(agent_->context(), agent_->sessions(), agent_->connection(), {}, {}, {}).value();
  }

  nuvex::testing::ScopedEnv no_provider_{"NUVEX_PROVIDER", nullptr};
  nuvex::testing::ScopedEnv no_model_{"NUVEX_MODEL", nullptr};
  std::shared_ptr<NuvexAcpAgent> agent_;
};

TEST_F(DefaultsTest, ARefusedSaveNamesTheReasonAndLeavesTheSettingsFileAlone) {
  fakes::write_file(config_file(), "# mine\nactive_provider: ready\nproviders:\n  ready: {enabled: true}\n");
  const std::string before = fakes::read_file(config_file());
  struct Case {
    std::string provider;
    std::optional<std::string> model;
    jsonrpc::ErrorObject error;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, invalid("providerId cannot be empty")},
      {" \t\u3000", "m", invalid("providerId cannot be empty")},
      {"x", std::nullopt, invalid("Unknown provider: x")},
      {"Ready", std::nullopt, invalid("Unknown provider: Ready")},
      {"bare", "m", invalid("Provider is not configured: bare")},
      {"local", "gpt-9", invalid("Model 'gpt-9' is not available for provider 'local'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto saved = save(c.provider, c.model);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(fakes::read_file(config_file()), before);
  }
}

TEST_F(DefaultsTest, ASaveStoresTheTrimmedProviderAndModelAndReadsBack) {
  auto saved = save("  ready ", " r-2 ");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (records::DefaultsReadResponse{"ready", "r-2"}));
  EXPECT_EQ(read(), (records::DefaultsReadResponse{"ready", "r-2"}));
  EXPECT_EQ(config::providers::get_provider_entry(config::Config::global(), "ready")->model, "r-2");

  // Only the local provider's models are checked against its list.
  EXPECT_TRUE(save("local", "llama"));
  EXPECT_TRUE(save("local"));
  EXPECT_TRUE(save("ready", "not-listed-anywhere"));

  // The variables of the environment win over the settings.
  nuvex::testing::ScopedEnv provider("NUVEX_PROVIDER", "from-env");
  nuvex::testing::ScopedEnv model("NUVEX_MODEL", "env-model");
  EXPECT_EQ(read(), (records::DefaultsReadResponse{"from-env", "env-model"}));
}

TEST_F(DefaultsTest, ASaveWithoutAModelKeepsTheEntrysModelAndAnswersNone) {
  ASSERT_TRUE(save("ready", "kept"));
  auto saved = save("ready", "   ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (records::DefaultsReadResponse{"ready", std::nullopt}));
  EXPECT_EQ(read().model_id, "kept");

  // A provider whose entry holds no model falls back to the legacy key (which
  // writes of the user file migrate away; the system-wide file keeps it).
  fakes::write_file(fakes::SettingsRoot::global_config_file(), "NUVEX_MODEL: legacy-model\n");
  ASSERT_TRUE(save("local"));
  EXPECT_EQ(read(), (records::DefaultsReadResponse{"local", "legacy-model"}));

  std::filesystem::remove(fakes::SettingsRoot::global_config_file());
  auto cleared = dispatch_defaults_clear(agent_->context(), agent_->sessions(), agent_->connection(), {}, {}, {});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, records::DefaultsReadResponse{});
  EXPECT_EQ(read(), records::DefaultsReadResponse{});
  EXPECT_EQ(base::to_compact(base::to_json_value(read())), R"({"providerId":null,"modelId":null})");
  // The provider entries stay.
  EXPECT_TRUE(config::providers::get_provider_entry(config::Config::global(), "ready"));
}

TEST_F(DefaultsTest, TheProviderListHasOneEntryPerRegisteredProviderOrThoseAskedFor) {
  auto all = dispatch_list_providers(agent_->context(), agent_->sessions(), agent_->connection(), {}, {}, {});
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& entry : all->entries) ids.push_back(entry.provider_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "local", "ready"}));
  EXPECT_FALSE(all->entries[0].configured);
  EXPECT_EQ(all->entries[2].provider_type, "Builtin");
  EXPECT_EQ(all->entries[2].config_keys.at(0).name, "KEY");
  EXPECT_EQ(all->entries[1].models.size(), 2u);

  auto some =
      dispatch_list_providers(agent_->context(), agent_->sessions(), agent_->connection(), {{"ready", "x"}}, {}, {});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->entries.size(), 1u);
  EXPECT_EQ(some->entries[0].provider_id, "ready");
}

TEST(ProcessProviderList, HasOneEntryPerRegisteredProvider) {
  fakes::SettingsRoot settings;
  fakes::TempDir data;
  NuvexAcpAgentParts parts;
  parts.provider_inventory =
      std::make_shared<inventory::ProviderInventoryService>(session::SessionStorage::create(data.path()).value());
  auto agent = NuvexAcpAgent::create(std::move(parts));
  auto listed = dispatch_list_providers(agent->context(), agent->sessions(), agent->connection(), {}, {}, {});
  ASSERT_TRUE(listed);
  std::set<std::string> ids;
  for (const auto& entry : listed->entries) ids.insert(entry.provider_id);
  const auto registered = registered_names();
  EXPECT_EQ(listed->entries.size(), registered.size());
  EXPECT_EQ(ids, registered);
}

// ---- catalog and model methods ----

// A provider whose model list is scripted by its name.
class ListingProvider final : public provider_types::Provider {
 public:
  explicit ListingProvider(std::string name) : name_(std::move(name)) {}
  std::string get_name() const override { return name_; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(const provider_types::ModelConfig&,
                                                                       std::string_view,
                                                                       const std::vector<conversation::Message>&,
                                                                       const std::vector<mcp::Tool>&,
                                                                       const base::CancellationToken&) const override {
    return std::unexpected(provider_types::ProviderError::not_implemented("no turns here"));
  }
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken&) const override {
    using provider_types::ProviderError;
    if (name_ == "unconfigured") return std::unexpected(ProviderError::not_configured());
    if (name_ == "locked") return std::unexpected(ProviderError::authentication("key rejected"));
    if (name_ == "down") return std::unexpected(ProviderError::server_error("boom"));
    return std::vector<std::string>{"zeta", "alpha"};
  }

 private:
  std::string name_;
};

class CatalogTest : public fakes::SettingsRootTest {
 protected:
  CatalogTest() {
    NuvexAcpAgentParts parts;
    parts.provider_factory = [](std::string_view name, std::vector<config::ExtensionConfig> extensions,
                                std::optional<std::filesystem::path>,
                                bool) -> base::Result<std::shared_ptr<provider_types::Provider>> {
      EXPECT_TRUE(extensions.empty());
      if (name == "broken") return base::fail("no such kind");
      if (name == "needs-key") return std::unexpected(provider_types::ProviderError::not_configured().into_error());
      return std::make_shared<ListingProvider>(std::string(name));
    };
    agent_ = NuvexAcpAgent::create(std::move(parts));
  }

  AcpResult<records::ProviderCatalogListResponse> catalog(std::optional<std::string> format) {
    return dispatch_list_provider_catalog(agent_->context(), agent_->sessions(), agent_->connection(),
                                          {std::move(format)}, {}, {});
  }
  Json model_info(std::string provider, std::string model) {
    auto answer = dispatch_canonical_model_info(agent_->context(), agent_->sessions(), agent_->connection(),
                                                {std::move(provider), std::move(model)}, {}, {});
    EXPECT_TRUE(answer);
    return answer ? base::to_json_value(*answer) : Json();
  }

  std::shared_ptr<NuvexAcpAgent> agent_;
};

TEST_F(CatalogTest, TheCatalogListsEveryFormatSortedByNameThenIdLeavingOutRegisteredProviders) {
  auto all = catalog(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->providers.empty());
  std::set<std::string> formats;
  const auto registered = registered_names();
  for (std::size_t i = 0; i < all->providers.size(); ++i) {
    const auto& entry = all->providers[i];
    formats.insert(entry.format);
    EXPECT_FALSE(registered.contains(entry.provider_id)) << entry.provider_id;
    if (i > 0) {
      const auto& previous = all->providers[i - 1];
      EXPECT_LE(std::tie(previous.name, previous.provider_id), std::tie(entry.name, entry.provider_id));
    }
  }
  EXPECT_EQ(formats, (std::set<std::string>{"anthropic", "ollama", "openai"}));

  auto anthropic = catalog("Anthropic");
  ASSERT_TRUE(anthropic);
  ASSERT_FALSE(anthropic->providers.empty());
  for (const auto& entry : anthropic->providers) EXPECT_EQ(entry.format, "anthropic");
  EXPECT_EQ(catalog("anthropic_compatible")->providers, anthropic->providers);

  EXPECT_EQ(catalog(" anthropic").error(), invalid("unknown provider format:  anthropic"));
  EXPECT_EQ(catalog("").error(), invalid("unknown provider format: "));
}

TEST_F(CatalogTest, ATemplateIsTheCatalogEntrysOrInvalidParamsForAnUnknownId) {
  const auto listed = catalog("openai").value();
  ASSERT_FALSE(listed.providers.empty());
  const auto& first = listed.providers.front();
  auto found = dispatch_get_provider_catalog_template(agent_->context(), agent_->sessions(), agent_->connection(),
                                                      {first.provider_id}, {}, {});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->template_.provider_id, first.provider_id);
  EXPECT_EQ(found->template_.format, "openai");
  EXPECT_EQ(found->template_.api_url, first.api_url);
  EXPECT_EQ(found->template_.env_var, first.env_var);
  EXPECT_TRUE(base::to_json_value(*found).contains("template"));

  EXPECT_EQ(dispatch_get_provider_catalog_template(agent_->context(), agent_->sessions(), agent_->connection(),
                                                   {"no-such-service"}, {}, {})
                .error(),
            invalid("Unknown catalog provider: no-such-service"));
}

TEST_F(CatalogTest, TheSetupCatalogLeadsWithTheProgramsOwnEntryAndNamesEachProviderOnce) {
  auto setup =
      dispatch_list_provider_setup_catalog(agent_->context(), agent_->sessions(), agent_->connection(), {}, {}, {});
  ASSERT_TRUE(setup);
  ASSERT_FALSE(setup->providers.empty());
  EXPECT_EQ(setup->providers.front().provider_id, "nuvex");
  std::set<std::string> ids;
  for (const auto& entry : setup->providers) EXPECT_TRUE(ids.insert(entry.provider_id).second) << entry.provider_id;
  const Json first = base::to_json_value(setup->providers.front());
  for (const char* key : {"providerId", "category", "setupMethod", "fields", "group", "aliases", "supportsAuthStatus"})
    EXPECT_TRUE(first.contains(key)) << key;
}

TEST_F(CatalogTest, SupportedModelsAreTheProvidersListOrTheKindOfItsFailure) {
  auto listed = dispatch_list_provider_supported_models(agent_->context(), agent_->sessions(), agent_->connection(),
                                                        {"works"}, {}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (records::ProviderSupportedModelsListResponse{"works", {"zeta", "alpha"}}));

  const std::map<std::string, jsonrpc::ErrorObject> failures = {
      {"unconfigured", invalid("Provider is not configured: unconfigured")},
      {"needs-key", invalid("Provider is not configured: needs-key")},
      {"locked", acp_sdk::auth_required(Json("key rejected"))},
      {"down", internal("Failed to fetch provider supported models: Server error: boom")},
      {"broken", internal("Failed to initialize provider: no such kind")},
  };
  for (const auto& [id, error] : failures) {
    SCOPED_TRACE(id);
    auto answer = dispatch_list_provider_supported_models(agent_->context(), agent_->sessions(), agent_->connection(),
                                                          {id}, {}, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
}

TEST_F(CatalogTest, CanonicalModelInfoComesFromTheCatalogElseFromAPricedLocalDefinition) {
  canonical::CanonicalModelRegistry registry;
  auto known = nuvex::testing::model_record(200000, 64000, std::nullopt);
  known.cost = {.input = 3.0, .output = 15.0, .cache_read = 0.3};
  nuvex::testing::add_model(registry, "acme", "known-1", known);
  nuvex::testing::add_model(registry, "acme", "thinker", nuvex::testing::model_record(100000, std::nullopt, true));
  nuvex::testing::ScopedCatalog scoped(std::move(registry));

  EXPECT_EQ(model_info("acme", "known-1"), (Json{{"modelInfo",
                                                  {{"provider", "acme"},
                                                   {"model", "known-1"},
                                                   {"contextLimit", 200000},
                                                   {"maxOutputTokens", 64000},
                                                   {"reasoning", false},
                                                   {"inputTokenCost", 3.0},
                                                   {"outputTokenCost", 15.0},
                                                   {"cacheReadTokenCost", 0.3},
                                                   {"currency", "$"}}}}));
  EXPECT_EQ(model_info("acme", "thinker")["modelInfo"]["reasoning"], true);
  EXPECT_EQ(model_info("acme", "unheard-of"), Json::object());

  // Known only to the user's file: priced, without a context limit.
  fakes::write_file(providers::declarative::custom_providers_dir() / "custom_house.json",
                    R"({"name": "custom_house", "engine": "openai", "display_name": "House",
                        "base_url": "http://127.0.0.1:9/v1", "models": [
                          {"name": "house-1", "input_token_cost": 0.000001, "output_token_cost": 0.000002,
                           "currency": "EUR"},
                          {"name": "unpriced"}]})");
  const Json house = model_info("custom_house", "house-1")["modelInfo"];
  EXPECT_EQ(house["contextLimit"], 128000);
  EXPECT_EQ(house["currency"], "€");
  EXPECT_DOUBLE_EQ(house["inputTokenCost"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(house["outputTokenCost"].get<double>(), 2.0);
  EXPECT_FALSE(house.contains("maxOutputTokens"));
  EXPECT_EQ(model_info("custom_house", "unpriced"), Json::object());
}

}  // namespace
}  // namespace nuvex::acp
