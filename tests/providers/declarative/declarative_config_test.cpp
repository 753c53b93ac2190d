#include "providers/declarative/declarative_config.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::providers::declarative {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMinimal =
    R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "http://h/v1", "models": []})";

std::string with_engine(std::string_view engine, std::string_view extra = "") {
  return fmt::format(R"({{"name": "p", "engine": "{}", "display_name": "P", "base_url": "u", "models": []{}}})",
                     engine, extra);
}

TEST(ProviderEngineFromStr, AcceptsTrimmedAnyCaseAndRefusesOthersQuotingTheInput) {
  struct Case {
    std::string_view text;
    std::optional<ProviderEngine> engine;
  };
  const Case cases[] = {
      {"openai", ProviderEngine::OpenAi},
      {"  OPENAI \t", ProviderEngine::OpenAi},
      {"openai_compatible", ProviderEngine::OpenAi},
      {"Ollama", ProviderEngine::Ollama},
      {"ollama_compatible", ProviderEngine::Ollama},
      {"anthropic", ProviderEngine::Anthropic},
      {"Anthropic_Compatible", ProviderEngine::Anthropic},
      {"azure", std::nullopt},
      {" gemini ", std::nullopt},
      {"", std::nullopt},
      {"openai compatible", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = provider_engine_from_str(c.text);
    if (c.engine) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.engine) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), fmt::format("Invalid provider type: {}", c.text));
    }
  }
}

TEST(DeclarativeProviderConfigReader, FillsDefaultsOfAMinimalDefinition) {
  auto c = deserialize_provider_config(kMinimal);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->name, "p");
  EXPECT_EQ(c->api_key_env, "");
  EXPECT_TRUE(c->requires_auth);
  EXPECT_FALSE(c->description);
  EXPECT_TRUE(c->setup_steps.empty());
  EXPECT_FALSE(c->skip_canonical_filtering);
  EXPECT_FALSE(c->toolshim);
  EXPECT_FALSE(c->emit_clear_thinking);
  EXPECT_FALSE(c->env_vars);
  EXPECT_FALSE(c->auth);
}

TEST(DeclarativeProviderConfigReader, PreservesThinkingDefaultsByEngineUnlessGiven) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {with_engine("openai"), true},
      {with_engine("openai_compatible"), true},
      {with_engine("anthropic"), false},
      {with_engine("ollama"), false},
      {with_engine("openai", R"(, "preserves_thinking": false)"), false},
      {with_engine("ollama", R"(, "preserves_thinking": true)"), true},
  };
  for (const auto& c : cases) {
    auto r = deserialize_provider_config(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->preserves_thinking, c.expected) << c.text;
  }
}

TEST(DeclarativeProviderConfigReader, RefusesMalformedDefinitions) {
  struct Case {
    std::string text;
    std::string_view message_part;
  };
  const Case cases[] = {
      {R"({"engine": "openai", "display_name": "P", "base_url": "u", "models": []})", "missing field `name`"},
      {R"({"name": "p", "display_name": "P", "base_url": "u", "models": []})", "missing field `engine`"},
      {R"({"name": "p", "engine": "openai", "base_url": "u", "models": []})", "missing field `display_name`"},
      {R"({"name": "p", "engine": "openai", "display_name": "P", "models": []})", "missing field `base_url`"},
      {R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u"})", "missing field `models`"},
      // Files spell the engine exactly; only typed input is trimmed and lower-cased.
      {with_engine("Anthropic_Compatible"), "unknown variant `Anthropic_Compatible`"},
      {with_engine("openai", R"(, "setup_steps": null)"), "invalid type: null"},
      {with_engine("openai", R"(, "model_doc_link": 5)"), "invalid type: integer `5`"},
      {with_engine("openai", R"(, "requires_auth": "yes")"), "invalid type"},
      {with_engine("openai", R"(, "timeout_seconds": -1)"), "invalid"},
      {with_engine("openai", R"(, "env_vars": [{"required": true}])"), "missing field `name`"},
      {with_engine("openai", R"(, "auth": {"args": []})"), "missing field `command`"},
      {with_engine("openai", R"(, "name": "again")"), "duplicate field `name`"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = deserialize_provider_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(DeclarativeProviderConfigReader, ModelDocLinkBlankMeansNoneAndOtherTextStaysUntrimmed) {
  struct Case {
    std::string_view json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"null", std::nullopt}, {R"("")", std::nullopt}, {R"("  \t ")", std::nullopt}, {R"(" x ")", " x "}};
  for (const auto& c : cases) {
    auto r = deserialize_provider_config(with_engine("openai", fmt::format(R"(, "model_doc_link": {})", c.json)));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->model_doc_link, c.expected) << c.json;
  }
}

TEST(DeclarativeProviderConfigReader, IgnoresUnknownKeysAtEveryLevel) {
  auto r = deserialize_provider_config(R"({
    "name": "p", "engine": "ollama", "display_name": "P", "base_url": "u", "extra": {"x": 1},
    "models": [{"name": "m", "context_limit": 8, "max_tokens": 4096}],
    "env_vars": [{"name": "HOST", "required": true, "hint": "h"}],
    "auth": {"command": "tok", "shell": true}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->models.size(), 1u);
  EXPECT_EQ(r->models[0].context_limit, 8u);
  EXPECT_EQ(r->env_vars->at(0).name, "HOST");
  EXPECT_TRUE(r->env_vars->at(0).required);
  EXPECT_EQ(r->auth->command, "tok");
  EXPECT_EQ(r->auth->refresh_interval, 3600u);
}

TEST(DeclarativeProviderConfigWriter, WritesEveryKeyInFixedOrderWithNullForAbsentValues) {
  auto c = deserialize_provider_config(kMinimal);
  ASSERT_TRUE(c);
  EXPECT_EQ(base::write_compact(*c),
            R"({"name":"p","engine":"openai","display_name":"P","description":null,"api_key_env":"",)"
            R"("base_url":"http://h/v1","models":[],"headers":null,"session_id_header_override":null,)"
            R"("timeout_seconds":null,"supports_streaming":null,"requires_auth":true,"catalog_provider_id":null,)"
            R"("base_path":null,"env_vars":null,"auth":null,"dynamic_models":null,"skip_canonical_filtering":false,)"
            R"("model_doc_link":null,"setup_steps":[],"toolshim":false,"preserves_thinking":true,)"
            R"("emit_clear_thinking":false,"setup":null})");
}

TEST(DeclarativeProviderConfigWriter, WritesNestedRecordsInOrderAndReadsBackTheSameRecord) {
  auto c = deserialize_provider_config(R"({
    "setup": {"group": "additional", "setup_method": "local", "category": "agent", "aliases": ["x"]},
    "emit_clear_thinking": true, "toolshim": true,
    "setup_steps": ["one", "two"], "model_doc_link": "https://docs", "skip_canonical_filtering": true,
    "dynamic_models": true, "auth": {"cwd": "/tmp", "timeout_seconds": 5, "refresh_interval": 0,
    "args": ["-n"], "command": "tok"}, "env_vars": [{"default": "d", "description": "h", "primary": true,
    "secret": true, "required": true, "name": "V"}], "base_path": "v1/x", "catalog_provider_id": "cat",
    "requires_auth": false, "supports_streaming": false, "timeout_seconds": 30,
    "session_id_header_override": "x-s", "headers": {"b": "2", "a": "1"},
    "models": [{"name": "m", "reasoning": true}], "base_url": "u", "api_key_env": "K",
    "description": "d", "display_name": "P", "engine": "anthropic_compatible", "name": "p",
    "preserves_thinking": true})");
  ASSERT_TRUE(c) << c.error().message();
  const auto json = to_json(*c);
  EXPECT_EQ(base::to_compact(json["env_vars"]),
            R"([{"name":"V","required":true,"secret":true,"primary":true,"description":"h","default":"d"}])");
  EXPECT_EQ(base::to_compact(json["auth"]),
            R"({"command":"tok","args":["-n"],"refresh_interval":0,"timeout_seconds":5,"cwd":"/tmp"})");
  EXPECT_EQ(json["engine"], "anthropic");
  auto again = deserialize_provider_config(base::write_pretty(*c));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *c);
}

TEST(ValidateAuth, RefusesOnlyAnAuthCommandBesideAKeySetting) {
  DeclarativeProviderConfig c{.name = "p", .display_name = "P", .base_url = "u"};
  EXPECT_TRUE(validate_auth(c));
  c.api_key_env = "K";
  EXPECT_TRUE(validate_auth(c));
  c.auth = AuthConfig{.command = "tok"};
  auto r = validate_auth(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Provider 'p' sets both `api_key_env` and `auth.command`; these are mutually exclusive.");
  c.api_key_env.clear();
  EXPECT_TRUE(validate_auth(c));
}

class LoadCustomProvidersTest : public ::testing::Test {
 protected:
  void write(const std::string& file, std::string_view text) { fakes::write_file(dir_ / file, text); }
  static std::string definition(std::string_view name) {
    return fmt::format(R"({{"name": "{}", "engine": "openai", "display_name": "D", "base_url": "u", "models": []}})",
                       name);
  }
  const fakes::TempDir temp_{"nuvex-declarative"};
  const fs::path dir_ = temp_.path();
};

TEST_F(LoadCustomProvidersTest, MissingFolderHasNoDefinitions) {
  auto r = load_custom_providers(dir_ / "absent");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(LoadCustomProvidersTest, ReadsOnlyFilesWithTheExactJsonExtension) {
  write("upper.JSON", definition("upper"));
  write("notes.txt", definition("notes"));
  write("file_name_is_not_the_id.json", definition("the_id"));
  auto r = load_custom_providers(dir_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().name, "the_id");
}

TEST_F(LoadCustomProvidersTest, SkipsBrokenFilesWithAWarningNamingThemAndKeepsTheRest) {
  write("good.json", definition("good"));
  write("broken.json", "{ not json");
  write("not_utf8.json", "\xff\xfe");
  fs::create_directories(dir_ / "folder.json");
  base::log::Capture capture;
  auto r = load_custom_providers(dir_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().name, "good");

  std::vector<std::string> warned;
  for (const auto& record : capture.records()) {
    ASSERT_EQ(record.level, base::log::Level::Warn);
    for (const auto& [key, value] : record.fields)
      if (key == "path") warned.push_back(fs::path(value).filename().string());
  }
  std::ranges::sort(warned);
  EXPECT_EQ(warned, (std::vector<std::string>{"broken.json", "folder.json", "not_utf8.json"}));
  const auto broken = std::ranges::find_if(capture.records(), [&](const auto& rec) {
    return rec.fields.size() == 2 && rec.fields[0].second == (dir_ / "broken.json").string();
  });
  ASSERT_NE(broken, capture.records().end());
  EXPECT_TRUE(broken->fields[1].second.starts_with("Failed to parse " + (dir_ / "broken.json").string() + ": "))
      << broken->fields[1].second;
}

TEST(FixedProviderConfigs, ParsesTheBuiltInDefinitionsInOrder) {
  auto none = fixed_provider_configs();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), fixed_provider_config_entries().size());

  ScopedFixedProviderEntries entries({{"b.json", with_engine("ollama")}, {"a.json", std::string(kMinimal)}});
  auto r = fixed_provider_configs();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).engine, ProviderEngine::Ollama);
  EXPECT_EQ(r->at(1).base_url, "http://h/v1");
}

TEST(FixedProviderConfigs, FailsOnTheFirstDefinitionThatDoesNotParse) {
  ScopedFixedProviderEntries entries({{"ok.json", std::string(kMinimal)}, {"bad.json", "{}"}});
  auto r = fixed_provider_configs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `name`");
}

}  // namespace
}  // namespace nuvex::providers::declarative
