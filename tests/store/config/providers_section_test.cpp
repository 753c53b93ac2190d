#include "store/config/providers_section.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::config::providers {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;

constexpr const char* kEnvVars[] = {"NUVEX_PROVIDER", "NUVEX_MODEL", "ACTIVE_PROVIDER", "PROVIDERS"};

class ProvidersSectionTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    for (const char* name : kEnvVars) ::unsetenv(name);
    system_ = root_ / "etc" / "config.yaml";
    user_ = root_ / "config" / "config.yaml";
    config_ = std::make_unique<Config>(std::vector<fs::path>{system_, user_}, FileStorage{root_ / "secrets.yaml"});
  }
  void TearDown() override {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }

  std::string user_text() const { return fakes::read_file(user_); }
  // Without "extensions": every load for a write brings the platform
  // extensions up to date, which is not what these tests look at.
  Json user_values() const {
    Json values = base::yaml_to_json(user_text()).value();
    values.erase("extensions");
    return values;
  }

  fs::path root_, system_, user_;
  std::unique_ptr<Config> config_;
};

TEST(ParseProvidersMapTest, KeepsReadableEntriesInOrderAndLogsTheRest) {
  auto raw = base::yaml_to_json(R"(
openai: {enabled: true, model: gpt-4o, configured: true}
broken: {enabled: "true", model: x}
only_model: {model: llama3, extra: ignored}
not_a_map: just text
anthropic: {}
)").value();
  base::log::Capture capture;
  auto parsed = parse_providers_map(std::move(raw));

  const ProvidersMap want = {
      {"openai", {.enabled = true, .model = "gpt-4o", .configured = true}},
      {"only_model", {.enabled = false, .model = "llama3", .configured = false}},
      {"anthropic", {}},
  };
  EXPECT_EQ(parsed, want);

  std::vector<std::string> skipped;
  for (const auto& r : capture.records()) {
    if (r.message != "Skipping malformed provider config entry") continue;
    ASSERT_EQ(r.level, base::log::Level::Warn);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].first, "key");
    EXPECT_EQ(r.fields[1].first, "value");
    EXPECT_FALSE(r.fields[1].second.empty());
    skipped.push_back(r.fields[0].second);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"broken", "not_a_map"}));
}

TEST(ParseProvidersMapTest, NonMappingSectionIsEmpty) {
  EXPECT_TRUE(parse_providers_map(Json::array({1, 2})).empty());
  EXPECT_TRUE(parse_providers_map(Json("text")).empty());
}

TEST_F(ProvidersSectionTest, EntryMergesLayersFieldByField) {
  write_file(system_, "providers:\n  openai: {enabled: true, model: gpt-4o, configured: true}\n");
  write_file(user_, "providers:\n  openai: {model: gpt-5}\n  ollama: {model: llama3}\n");

  EXPECT_EQ(get_provider_entry(*config_, "openai"),
            (ProviderEntry{.enabled = true, .model = "gpt-5", .configured = true}));
  EXPECT_EQ(get_provider_entry(*config_, "ollama"),
            (ProviderEntry{.enabled = false, .model = "llama3", .configured = false}));
  EXPECT_EQ(get_provider_entry(*config_, "OpenAI"), std::nullopt);
  EXPECT_EQ(get_provider_entry(*config_, "missing"), std::nullopt);
}

TEST_F(ProvidersSectionTest, EntryReadFollowsTheEnvironmentAndToleratesBadSections) {
  write_file(user_, "providers:\n  openai: {model: from-file}\n");
  ::setenv("PROVIDERS", R"({"openai": {"model": "from-env"}})", 1);
  EXPECT_EQ(get_provider_entry(*config_, "openai")->model, "from-env");

  ::setenv("PROVIDERS", "not a mapping", 1);
  EXPECT_EQ(get_provider_entry(*config_, "openai"), std::nullopt);
  ::unsetenv("PROVIDERS");

  write_file(user_, "providers: [openai]\n");
  EXPECT_EQ(get_provider_entry(*config_, "openai"), std::nullopt);
  write_file(user_, "providers:\n  openai: {enabled: \"true\", model: m}\n");
  EXPECT_EQ(get_provider_entry(*config_, "openai"), std::nullopt);
  // A text holding a JSON mapping is read like an environment value.
  write_file(user_, "providers: '{\"openai\": {\"model\": \"quoted\"}}'\n");
  EXPECT_EQ(get_provider_entry(*config_, "openai")->model, "quoted");
}

TEST_F(ProvidersSectionTest, SetEntryKeepsPlacesAppendsAndRewritesTheSection) {
  write_file(user_, R"(first: 1
providers:
  openai: {enabled: true, model: old, configured: true, stray: x}
  broken: {enabled: "true"}
  ollama: {model: llama3}
last: 2
)");
  ASSERT_TRUE(set_provider_entry(*config_, "openai", {.enabled = false, .model = "new", .configured = true}));
  ASSERT_TRUE(set_provider_entry(*config_, "anthropic", {.enabled = true, .model = "", .configured = false}));

  const Json want = Json::parse(R"({
    "first": 1,
    "providers": {
      "openai": {"enabled": false, "model": "new", "configured": true},
      "ollama": {"enabled": false, "model": "llama3", "configured": false},
      "anthropic": {"enabled": true, "model": "", "configured": false}
    },
    "last": 2
  })");
  EXPECT_EQ(user_values(), want);
}

TEST_F(ProvidersSectionTest, SetEntryCreatesTheFileAndIgnoresOtherLayers) {
  write_file(system_, "providers:\n  system_only: {model: s}\n");
  ASSERT_TRUE(set_provider_entry(*config_, "openai", {.enabled = true, .model = "m", .configured = true}));
  EXPECT_EQ(user_values(),
            Json::parse(R"({"providers": {"openai": {"enabled": true, "model": "m", "configured": true}}})"));
}

TEST_F(ProvidersSectionTest, SetEntryReportsAnUnreadableUserFile) {
  fs::create_directories(user_);  // a directory where the file should be
  auto r = set_provider_entry(*config_, "openai", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
}

TEST_F(ProvidersSectionTest, ActiveProviderResolution) {
  struct Case {
    const char* name;
    std::optional<const char*> env;             // NUVEX_PROVIDER
    std::optional<const char*> active_env;      // ACTIVE_PROVIDER
    const char* file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"environment first", "env", std::nullopt, "active_provider: active\nNUVEX_PROVIDER: legacy\n", "env"},
      {"empty environment value still wins", "", std::nullopt, "active_provider: active\n", ""},
      {"active key", std::nullopt, std::nullopt, "active_provider: active\nNUVEX_PROVIDER: legacy\n", "active"},
      {"active key's own variable", std::nullopt, "overridden", "active_provider: active\n", "overridden"},
      {"legacy key", std::nullopt, std::nullopt, "NUVEX_PROVIDER: legacy\n", "legacy"},
      {"mistyped active key falls through", std::nullopt, std::nullopt, "active_provider: 42\nNUVEX_PROVIDER: legacy\n",
       "legacy"},
      {"nothing", std::nullopt, std::nullopt, "other: 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(user_, c.file);
    if (c.env) ::setenv("NUVEX_PROVIDER", *c.env, 1);
    if (c.active_env) ::setenv("ACTIVE_PROVIDER", *c.active_env, 1);
    EXPECT_EQ(get_active_provider(*config_), c.want);
    ::unsetenv("NUVEX_PROVIDER");
    ::unsetenv("ACTIVE_PROVIDER");
  }
}

TEST_F(ProvidersSectionTest, NonUnicodeProviderVariableIsSkipped) {
  write_file(user_, "active_provider: active\n");
  ::setenv("NUVEX_PROVIDER", "bad\xff", 1);
  EXPECT_EQ(get_active_provider(*config_), "active");
}

TEST_F(ProvidersSectionTest, ActiveModelResolution) {
  struct Case {
    const char* name;
    std::optional<const char*> env;  // NUVEX_MODEL
    const char* file;
    std::optional<std::string> want;
    const char* system = "";
  };
  const Case cases[] = {
      {"environment first", "env-model",
       "active_provider: openai\nproviders:\n  openai: {model: entry}\nNUVEX_MODEL: legacy\n", "env-model"},
      {"active provider's entry", std::nullopt, "active_provider: openai\nproviders:\n  openai: {model: entry}\n",
       "entry", "NUVEX_MODEL: legacy\n"},
      {"a model the user wrote beside the section", std::nullopt,
       "active_provider: openai\nproviders:\n  openai: {model: entry}\nNUVEX_MODEL: mine\n", "mine"},
      {"empty model falls back to the legacy key", std::nullopt,
       "active_provider: openai\nproviders:\n  openai: {model: ''}\nNUVEX_MODEL: legacy\n", "legacy"},
      {"another provider's entry does not count", std::nullopt,
       "active_provider: openai\nproviders:\n  ollama: {model: llama3}\n", std::nullopt},
      {"no active provider", std::nullopt, "providers:\n  openai: {model: entry}\nNUVEX_MODEL: legacy\n", "legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(user_, c.file);
    write_file(system_, c.system);
    if (c.env) ::setenv("NUVEX_MODEL", *c.env, 1);
    EXPECT_EQ(get_active_model(*config_), c.want);
    ::unsetenv("NUVEX_MODEL");
  }
}

TEST_F(ProvidersSectionTest, ActiveModelFollowsTheProviderVariable) {
  write_file(user_, "active_provider: openai\nproviders:\n  openai: {model: a}\n  ollama: {model: b}\n");
  ::setenv("NUVEX_PROVIDER", "ollama", 1);
  EXPECT_EQ(get_active_model(*config_), "b");
}

TEST_F(ProvidersSectionTest, SetActiveProviderReplacesTheWholeEntry) {
  write_file(user_, "providers:\n  openai: {enabled: false, model: old, configured: false}\n");
  ASSERT_TRUE(set_active_provider(*config_, "openai", "gpt-5"));
  EXPECT_EQ(user_values(), Json::parse(R"({
    "providers": {"openai": {"enabled": true, "model": "gpt-5", "configured": true}},
    "active_provider": "openai"
  })"));
  EXPECT_EQ(get_active_provider(*config_), "openai");
  EXPECT_EQ(get_active_model(*config_), "gpt-5");
}

TEST_F(ProvidersSectionTest, ClearActiveProviderRemovesOnlyItsKeys) {
  // The legacy keys are cleaned up by loading for a write already; what is
  // left to check is that nothing else goes.
  write_file(user_, "active_provider: openai\nkeep: 1\nproviders:\n  openai: {model: m}\n");
  ASSERT_TRUE(clear_active_provider(*config_));
  EXPECT_EQ(user_values(), Json::parse(R"({"keep": 1, "providers": {"openai": {"model": "m"}}})"));
  EXPECT_EQ(get_active_provider(*config_), std::nullopt);

  ASSERT_TRUE(clear_active_provider(*config_));
  EXPECT_EQ(user_values(), Json::parse(R"({"keep": 1, "providers": {"openai": {"model": "m"}}})"));
}

TEST_F(ProvidersSectionTest, ClearActiveProviderOnAMissingFileCreatesAnEmptyOne) {
  ASSERT_TRUE(clear_active_provider(*config_));
  EXPECT_TRUE(fs::exists(user_));
  EXPECT_EQ(user_values(), Json::object());
}

TEST_F(ProvidersSectionTest, ClearActiveProviderStopsAtTheFirstError) {
  fs::create_directories(user_);
  auto r = clear_active_provider(*config_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
}

TEST_F(ProvidersSectionTest, AllValuesReportsTheActiveProviderAndModel) {
  write_file(system_, "from_system: s\nNUVEX_PROVIDER: stale\n");
  write_file(user_, "active_provider: openai\nproviders:\n  openai: {model: gpt-5}\nlist: [1, 2]\n");
  auto values = config_->all_values();
  ASSERT_TRUE(values);
  const Json want = Json::parse(R"({
    "from_system": "s",
    "NUVEX_PROVIDER": "openai",
    "active_provider": "openai",
    "providers": {"openai": {"model": "gpt-5"}},
    "list": [1, 2],
    "NUVEX_MODEL": "gpt-5"
  })");
  // Platform extensions are added by the in-memory migration; they are not
  // this test's business.
  values->erase("extensions");
  EXPECT_EQ(*values, want);
}

TEST_F(ProvidersSectionTest, AllValuesTakesTheEnvironmentOnlyForProviderAndModel) {
  write_file(user_, "other: 1\n");
  ::setenv("NUVEX_MODEL", "env-model", 1);
  ::setenv("OTHER", "from-env", 1);
  auto values = config_->all_values();
  ::unsetenv("OTHER");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["other"], 1);
  EXPECT_EQ((*values)["NUVEX_MODEL"], "env-model");
  EXPECT_FALSE(values->contains("NUVEX_PROVIDER"));
}

}  // namespace
}  // namespace nuvex::config::providers
