#include "providers/registry.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using provider_types::ConfigKey;
using provider_types::ModelConfig;
using provider_types::ProviderMetadata;
using providers::declarative::DeclarativeProviderConfig;
using providers::declarative::EngineDefinition;
using testing::ScopedEnv;

// Names the creation operation that built it.
class MadeProvider final : public provider_types::Provider {
 public:
  MadeProvider(std::string via, std::optional<fs::path> dir) : via(std::move(via)), dir(std::move(dir)) {}
  std::string get_name() const override { return "made"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(const ModelConfig&, std::string_view,
                                                                       const std::vector<provider_types::Message>&,
                                                                       const std::vector<mcp::Tool>&,
                                                                       const base::CancellationToken&) const override {
    return std::unexpected(provider_types::ProviderError::not_implemented("stream"));
  }
  std::string via;
  std::optional<fs::path> dir;
};

std::atomic<int> g_from_env_calls{0};

base::Result<ProviderHandle> made(std::string via, std::optional<fs::path> dir = std::nullopt) {
  return std::make_shared<MadeProvider>(std::move(via), std::move(dir));
}

ProviderMetadata metadata_named(std::string name, std::string display = "Plain") {
  return ProviderMetadata(std::move(name), std::move(display), "d", "m1", {"m1"}, "",
                          {ConfigKey("PLAIN_KEY", true, true, std::nullopt, true)});
}

struct PlainKind {
  static ProviderMetadata metadata() { return metadata_named("plain"); }
  static base::Result<ProviderHandle> from_env(ExtensionList, std::optional<provider_types::TlsConfig>) {
    ++g_from_env_calls;
    return made("from_env");
  }
};

struct PlainKindAgain {
  static ProviderMetadata metadata() { return metadata_named("plain", "Second"); }
  static base::Result<ProviderHandle> from_env(ExtensionList, std::optional<provider_types::TlsConfig>) {
    return made("again");
  }
};

struct AgentKind {
  static ProviderMetadata metadata() { return metadata_named("agent"); }
  static base::Result<ProviderHandle> from_env(ExtensionList, std::optional<provider_types::TlsConfig>) {
    return made("from_env");
  }
  static base::Result<ProviderHandle> from_env_with_working_dir(ExtensionList, fs::path dir,
                                                                std::optional<provider_types::TlsConfig>) {
    return made("with_working_dir", std::move(dir));
  }
  static base::Result<ProviderHandle> from_env_with_default_model(ExtensionList,
                                                                  std::optional<provider_types::TlsConfig>) {
    return made("with_default_model");
  }
};

struct FailingKind {
  static ProviderMetadata metadata() { return metadata_named("failing"); }
  static base::Result<ProviderHandle> from_env(ExtensionList, std::optional<provider_types::TlsConfig>) {
    return base::fail("FAILING_API_KEY is not set");
  }
};

static_assert(ProviderDef<PlainKind> && ProviderDef<AgentKind>);

const MadeProvider& as_made(const ProviderHandle& p) { return dynamic_cast<const MadeProvider&>(*p); }

TEST(ProviderRegistry, AnEmptyRegistryListsNothing) {
  EXPECT_TRUE(ProviderRegistry().all_metadata_with_types().empty());
}

TEST(ProviderRegistry, ABuiltInKindGetsItsTypeTheRegistryTlsAndNoShimCleanupOrRefresh) {
  const auto tls = provider_types::TlsConfig{}.with_ca_cert("/ca.pem");
  auto registry = ProviderRegistry(tls).with_providers([](ProviderRegistry& r) {
    r.register_with_inventory<PlainKind>(true, std::nullopt);
    r.register_with_inventory<AgentKind>(false, inventory_identity::registrations::refresh_only());
  });
  const auto* plain = registry.find("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->provider_type, ProviderType::Preferred);
  EXPECT_EQ(plain->tls_config, tls);
  EXPECT_FALSE(plain->toolshim);
  EXPECT_FALSE(plain->cleanup);
  EXPECT_FALSE(plain->supports_inventory_refresh);
  EXPECT_EQ(registry.find("agent")->provider_type, ProviderType::Builtin);
  EXPECT_TRUE(registry.find("agent")->supports_inventory_refresh);
  EXPECT_EQ(registry.find("Plain"), nullptr);
  EXPECT_EQ(to_string(ProviderType::Builtin), "Builtin");
  EXPECT_EQ(to_string(ProviderType::Custom), "Custom");
}

TEST(ProviderRegistry, RegisteringANameAgainKeepsOnlyTheSecondEntry) {
  ProviderRegistry registry;
  registry.register_with_inventory<PlainKind>(true, std::nullopt);
  registry.register_with_inventory<PlainKindAgain>(false, std::nullopt);
  const auto listed = registry.all_metadata_with_types();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first.display_name, "Second");
  EXPECT_EQ(listed[0].second, ProviderType::Builtin);
  EXPECT_EQ(as_made(*registry.find("plain")->create({})).via, "again");
}

TEST(ProviderRegistry, EachCreationPicksTheKindsOwnOperationOrFallsBackToFromEnv) {
  ProviderRegistry registry;
  registry.register_with_inventory<PlainKind>(false, std::nullopt);
  registry.register_with_inventory<AgentKind>(false, std::nullopt);
  const auto& plain = *registry.find("plain");
  const auto& agent = *registry.find("agent");

  EXPECT_EQ(as_made(*plain.create({})).via, "from_env");
  EXPECT_EQ(as_made(*plain.create_with_working_dir({}, "/w")).via, "from_env");
  EXPECT_EQ(as_made(*plain.create_with_default_model({})).via, "from_env");

  EXPECT_EQ(as_made(*agent.create({})).via, "from_env");
  const auto in_dir = *agent.create_with_working_dir({}, "/w");
  EXPECT_EQ(as_made(in_dir).via, "with_working_dir");
  EXPECT_EQ(as_made(in_dir).dir, fs::path("/w"));
  EXPECT_EQ(as_made(*agent.create_with_default_model({})).via, "with_default_model");

  // Nothing is cached: each creation is a provider of its own.
  EXPECT_NE(*plain.create({}), *plain.create({}));
}

TEST(ProviderRegistry, AKindsErrorComesBackUnchanged) {
  ProviderRegistry registry;
  registry.register_with_inventory<FailingKind>(false, std::nullopt);
  auto r = registry.find("failing")->create({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FAILING_API_KEY is not set");
}

TEST(ProviderRegistry, SetCleanupIgnoresUnknownNamesAndReplacesAnEarlierCleanup) {
  ProviderRegistry registry;
  registry.register_with_inventory<PlainKind>(false, std::nullopt);
  auto cleanup_failing = [](std::string text) {
    return std::make_shared<const std::function<base::Result<void>()>>([text] { return base::fail(text); });
  };
  registry.set_cleanup("nobody", cleanup_failing("never"));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.find("nobody"), nullptr);

  registry.set_cleanup("plain", cleanup_failing("first"));
  registry.set_cleanup("plain", cleanup_failing("second"));
  EXPECT_EQ((*registry.find("plain")->cleanup)().error().message(), "second");
}

TEST(ProviderRegistry, DesktopOnlyModeListsOnlyTheBridgeAndRefusesCreationBeforeTheConstructorRuns) {
  ProviderRegistry registry;
  registry.register_with_inventory<PlainKind>(false, std::nullopt);
  ScopedEnv mode("VELMORA_VODEVER_ONLY", "1");
  EXPECT_TRUE(registry.all_metadata_with_types().empty());

  const int before = g_from_env_calls;
  for (auto r : {registry.find("plain")->create({}), registry.find("plain")->create_with_working_dir({}, "/w"),
                 registry.find("plain")->create_with_default_model({})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "В VelmoRA Vodever доступен только VelmoRA.");
  }
  EXPECT_EQ(g_from_env_calls, before);
}

// ---- declarative registration ----

DeclarativeProviderConfig definition(std::string name) {
  DeclarativeProviderConfig d;
  d.name = std::move(name);
  d.display_name = "Acme";
  d.base_url = "http://127.0.0.1:1/v1";
  return d;
}

providers::declarative::ResolveDeclarativeConfig resolving_to(DeclarativeProviderConfig d) {
  return [d]() -> base::Result<DeclarativeProviderConfig> { return d; };
}

TEST(DeclarativeRegistration, BuiltInDefinitionsDeclareOnlyTheirOwnApiKey) {
  struct Case {
    std::string api_key_env;
    bool requires_auth;
    std::vector<ConfigKey> keys;
  };
  const Case cases[] = {
      {"X_KEY", true, {ConfigKey("X_KEY", true, true, std::nullopt, true)}},
      {"X_KEY", false, {ConfigKey("X_KEY", false, true, std::nullopt, true)}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    auto d = definition("acme");
    d.api_key_env = c.api_key_env;
    d.requires_auth = c.requires_auth;
    ProviderRegistry registry;
    registry.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Declarative, false, resolving_to(d));
    EXPECT_EQ(registry.find("acme")->metadata.config_keys, c.keys) << c.api_key_env << c.requires_auth;
  }
}

TEST(DeclarativeRegistration, CustomFilesKeepTheEnginesKeysAndReplaceOrDropItsFirstSecret) {
  auto registered_keys = [](const DeclarativeProviderConfig& d) {
    ProviderRegistry r;
    r.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Custom, false, resolving_to(d));
    return r.find(d.name)->metadata.config_keys;
  };
  // A custom file that requires a key but names none keeps the engine's.
  const auto engine_keys = registered_keys(definition("acme"));
  const auto first_secret = std::ranges::find_if(engine_keys, &ConfigKey::secret) - engine_keys.begin();
  ASSERT_LT(first_secret, static_cast<std::ptrdiff_t>(engine_keys.size()));
  ASSERT_GT(engine_keys.size(), 1u);

  auto with_key = definition("acme");
  with_key.api_key_env = "MY_KEY";
  auto replaced = engine_keys;
  replaced[first_secret] = ConfigKey("MY_KEY", false, true, std::nullopt, true);
  EXPECT_EQ(registered_keys(with_key), replaced);

  auto dropped = engine_keys;
  dropped.erase(dropped.begin() + first_secret);
  auto no_auth = with_key;
  no_auth.requires_auth = false;
  auto by_command = with_key;
  by_command.auth = declarative::AuthConfig{.command = "print-token"};
  EXPECT_EQ(registered_keys(no_auth), dropped);
  EXPECT_EQ(registered_keys(by_command), dropped);
}

TEST(DeclarativeRegistration, EnvVarsBecomeKeysPrimaryWhenRequiredUnlessSaidOtherwise) {
  auto d = definition("acme");
  d.env_vars = std::vector<providers::declarative::EnvVarConfig>{
      {.name = "HOST", .required = true},
      {.name = "PORT", .required = true, .primary = false, .default_value = "80"},
      {.name = "TOKEN", .secret = true, .primary = true},
  };
  ProviderRegistry registry;
  registry.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Declarative, false, resolving_to(d));
  EXPECT_EQ(registry.find("acme")->metadata.config_keys,
            (std::vector<ConfigKey>{ConfigKey("HOST", true, false, std::nullopt, true),
                                    ConfigKey("PORT", true, false, "80", false),
                                    ConfigKey("TOKEN", false, true, std::nullopt, true)}));
}

TEST(DeclarativeRegistration, MetadataComesFromTheDefinition) {
  auto d = definition("acme");
  d.toolshim = true;
  ProviderRegistry registry;
  registry.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Custom, true, resolving_to(d));
  const auto& empty = *registry.find("acme");
  EXPECT_EQ(empty.metadata.description, "Custom Acme provider");
  EXPECT_EQ(empty.metadata.default_model, "");
  EXPECT_TRUE(empty.metadata.known_models.empty());
  EXPECT_EQ(empty.provider_type, ProviderType::Custom);
  EXPECT_TRUE(empty.toolshim);
  EXPECT_TRUE(empty.supports_inventory_refresh);

  d.description = "Ours";
  d.model_doc_link = "https://docs.example/models";
  d.setup_steps = {"one", "two"};
  d.models.emplace_back("big").resolved_model = "big-2025";
  d.models.emplace_back("small").supports_cache_control = true;
  registry.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Declarative, false, resolving_to(d));
  const auto& full = registry.find("acme")->metadata;
  EXPECT_EQ(full.description, "Ours");
  EXPECT_EQ(full.default_model, "big");
  EXPECT_EQ(full.model_doc_link, "https://docs.example/models");
  EXPECT_EQ(full.setup_steps, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(full.known_models.size(), 2u);
  EXPECT_EQ(full.known_models[0].resolved_model, std::nullopt);
  EXPECT_EQ(full.known_models[0].supports_cache_control, false);
  EXPECT_EQ(full.known_models[1].supports_cache_control, true);
  EXPECT_FALSE(full.deprecated);
}

TEST(DeclarativeRegistration, TheDefinitionIsResolvedAtEachCreationAndItsErrorsShowThere) {
  int resolved = 0;
  auto d = definition("acme");
  ProviderRegistry registry;
  registry.register_with_name_impl(EngineDefinition::OpenAi, d, ProviderType::Custom, false,
                                   [&]() -> base::Result<DeclarativeProviderConfig> {
                                     ++resolved;
                                     return base::fail("Required environment variable HOST is not set");
                                   });
  EXPECT_EQ(resolved, 0);
  const auto& entry = *registry.find("acme");
  for (auto r : {entry.create({}), entry.create_with_working_dir({}, "/w"), entry.create_with_default_model({})})
    EXPECT_EQ(r.error().message(), "Required environment variable HOST is not set");
  EXPECT_EQ(entry.inventory_identity().error().message(), "Required environment variable HOST is not set");
  EXPECT_EQ(resolved, 4);
}

TEST(DeclarativeRegistration, AGivenConfiguredTestReplacesTheSettingKeyTest) {
  auto d = definition("hf");
  ProviderRegistry registry;
  registry.register_with_name_and_inventory_configured(EngineDefinition::HuggingFace, d, ProviderType::Custom, false,
                                                       resolving_to(d), [] { return true; });
  EXPECT_TRUE(registry.find("hf")->inventory_configured());
}

// ---- built-in definitions kept as text ----

providers::declarative::HuggingFaceTokenCheck no_token() {
  return [] { return base::Result<bool>(false); };
}

TEST(DeferredDefinitions, EveryBuiltInGivesTheEntryItGivesParsedAtOnce) {
  ProviderRegistry deferred;
  ProviderRegistry parsed;
  for (const auto& entry : declarative::builtin_provider_entries()) {
    ASSERT_TRUE(deferred.register_fixed_definition(entry, no_token()));
    auto config = declarative::deserialize_provider_config(entry.json);
    ASSERT_TRUE(config) << entry.file_name;
    declarative::register_declarative_provider(parsed, *config, ProviderType::Declarative, no_token());
  }
  // The secret settings come from what was read out at build time, before
  // any definition is parsed.
  EXPECT_EQ(deferred.secret_config_key_names(), parsed.secret_config_key_names());
  ASSERT_EQ(deferred.size(), parsed.size());
  for (const auto& entry : declarative::builtin_provider_entries()) {
    const auto* late = deferred.find(entry.name);
    const auto* early = parsed.find(entry.name);
    ASSERT_TRUE(late && early) << entry.name;
    EXPECT_EQ(late->metadata, early->metadata) << entry.name;
    EXPECT_EQ(late->provider_type, early->provider_type) << entry.name;
    EXPECT_EQ(late->toolshim, early->toolshim) << entry.name;
    EXPECT_EQ(late->supports_inventory_refresh, early->supports_inventory_refresh) << entry.name;
  }
  EXPECT_EQ(deferred.all_metadata_with_types().size(), parsed.all_metadata_with_types().size());
}

TEST(DeferredDefinitions, ATextIsParsedWhenItsEntryIsFirstNeededAndBuiltOnceForEveryCopy) {
  const std::string good = R"({"name": "good", "engine": "openai", "display_name": "Good",
                               "base_url": "http://127.0.0.1:9/v1", "api_key_env": "GOOD_KEY", "models": []})";
  ProviderRegistry registry;
  base::log::Capture capture;
  ASSERT_TRUE(registry.register_fixed_definition({"good.json", good, "good", "GOOD_KEY"}, no_token()));
  ASSERT_TRUE(registry.register_fixed_definition({"broken.json", "{not json", "broken", "BROKEN_KEY"}, no_token()));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.secret_config_key_names(), (std::vector<std::string>{"BROKEN_KEY", "GOOD_KEY"}));
  EXPECT_TRUE(capture.records().empty());

  EXPECT_EQ(registry.find("broken"), nullptr);
  EXPECT_EQ(registry.find("broken"), nullptr);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "Skipping built-in provider definition");

  const ProviderRegistry copy = registry;
  ASSERT_NE(registry.find("good"), nullptr);
  EXPECT_EQ(copy.find("good"), registry.find("good"));
  EXPECT_EQ(registry.find("good")->metadata.display_name, "Good");

  // A cleanup set on one copy stays with it.
  registry.set_cleanup(
      "good", std::make_shared<const std::function<base::Result<void>()>>([]() -> base::Result<void> { return {}; }));
  EXPECT_NE(registry.find("good")->cleanup, nullptr);
  EXPECT_EQ(copy.find("good")->cleanup, nullptr);
}

TEST(DeferredDefinitions, WithoutANameReadAheadTheTextIsParsedAtOnce) {
  ProviderRegistry registry;
  auto refused = registry.register_fixed_definition({"bad.json", "{}", "", ""}, no_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing field `name`");
  EXPECT_EQ(registry.size(), 0u);
}

// ---- model configuration ----

class NormalizeModelConfig : public fakes::SettingsRootTest {
 protected:
  static ProviderEntry entry(std::string name, bool toolshim) {
    return ProviderEntry{.metadata = metadata_named(std::move(name)),
                         .provider_type = ProviderType::Builtin,
                         .constructor = nullptr,
                         .tls_config = std::nullopt,
                         .inventory_identity_resolver = nullptr,
                         .inventory_configured_resolver = nullptr,
                         .supports_inventory_refresh = false,
                         .toolshim = toolshim,
                         .cleanup = nullptr};
  }

  static canonical::CanonicalModelRegistry catalog() {
    canonical::CanonicalModelRegistry c;
    for (const char* provider : {"azure_foundry", "Azure_Foundry", "azure_foundry_eu"})
      testing::add_model(c, provider, "m1", testing::model_record(8192, 1024, true));
    return c;
  }
  testing::ScopedCatalog scoped_{catalog()};
  ScopedEnv no_max_tokens_{"NUVEX_MAX_TOKENS", nullptr};
};

TEST_F(NormalizeModelConfig, TheEntrysToolShimOnlyEverSwitchesTheShimOn) {
  struct Case {
    bool entry_shim;
    bool config_shim;
    bool expected;
  };
  for (auto c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}, Case{true, true, true}}) {
    ModelConfig config("m1");
    config.toolshim = c.config_shim;
    config.toolshim_model = "shim";
    auto r = entry("plain", c.entry_shim).normalize_model_config(config);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->toolshim, c.expected) << c.entry_shim << c.config_shim;
  }
}

TEST_F(NormalizeModelConfig, OnlyTheExactNameAzureFoundrySkipsTheCatalog) {
  auto azure = entry("azure_foundry", false).normalize_model_config(ModelConfig("m1"));
  ASSERT_TRUE(azure) << azure.error().message();
  EXPECT_EQ(azure->max_tokens, std::nullopt);
  EXPECT_EQ(azure->reasoning, std::nullopt);
  for (const char* name : {"Azure_Foundry", "azure_foundry_eu"}) {
    auto other = entry(name, false).normalize_model_config(ModelConfig("m1"));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->max_tokens, 1024) << name;
    EXPECT_EQ(other->reasoning, true) << name;
  }
}

TEST_F(NormalizeModelConfig, ABadSettingFailsEvenWhenTheConfigurationHasItsOwnValue) {
  ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "0");
  ModelConfig config("m1");
  config.max_tokens = 100;
  auto r = entry("plain", false).normalize_model_config(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NUVEX_MAX_TOKENS must be greater than 0");
}

}  // namespace
}  // namespace nuvex::providers
