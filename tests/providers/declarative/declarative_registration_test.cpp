#include "providers/declarative/declarative_registration.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::declarative {
namespace {

namespace fs = std::filesystem;
using config::Config;

// Keeps every registration as the registry would receive it.
class RecordingRegistrar final : public DeclarativeProviderRegistrar {
 public:
  struct Entry {
    EngineDefinition engine;
    DeclarativeProviderConfig config;
    ProviderType type;
    bool dynamic_models;
    ResolveDeclarativeConfig resolve;
    std::function<bool()> inventory_configured;  // Hugging Face entries only
  };

  void register_with_name_impl(EngineDefinition engine, const DeclarativeProviderConfig& config, ProviderType type,
                               bool dynamic_models, ResolveDeclarativeConfig resolve) override {
    entries.push_back({engine, config, type, dynamic_models, std::move(resolve), nullptr});
  }
  void register_with_name_and_inventory_configured(EngineDefinition engine, const DeclarativeProviderConfig& config,
                                                   ProviderType type, bool dynamic_models,
                                                   ResolveDeclarativeConfig resolve,
                                                   std::function<bool()> inventory_configured) override {
    entries.push_back({engine, config, type, dynamic_models, std::move(resolve), std::move(inventory_configured)});
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.config.name);
    return out;
  }

  std::vector<Entry> entries;
};

std::string definition(std::string_view name, std::string_view engine = "openai", std::string_view extra = "",
                       std::string_view base_url = "http://h/v1") {
  return fmt::format(R"({{"name": "{}", "engine": "{}", "display_name": "D", "base_url": "{}", "models": []{}}})",
                     name, engine, base_url, extra);
}

DeclarativeProviderConfig parse(const std::string& text) {
  auto r = deserialize_provider_config(text);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(r).value();
}

HuggingFaceTokenCheck no_token() {
  return [] { return base::Result<bool>(false); };
}

class DeclarativeRegistrationTest : public fakes::SettingsRootTest {
 protected:
  DeclarativeRegistrationTest()
      : SettingsRootTest(
            {"VELMORA_VODEVER_ONLY", "VELMORA_BRIDGE_URL", "HOST", "PORT", "X_SUPPORTS_STREAMING", "TOKEN"}) {}

  static void write_custom(const std::string& file, std::string_view text) {
    fakes::write_file(custom_providers_dir() / file, text);
  }
};

TEST_F(DeclarativeRegistrationTest, RegistersBuiltInsThenCustomFilesSoACustomFileReplacesItsBuiltInNamesake) {
  ScopedFixedProviderEntries builtins({{"a.json", definition("alpha")}, {"b.json", definition("beta", "anthropic")}});
  write_custom("beta.json", definition("beta", "ollama"));
  write_custom("mine.json", definition("mine", "openai", R"(, "dynamic_models": true)"));

  RecordingRegistrar registry;
  ASSERT_TRUE(register_declarative_providers(registry, no_token()));
  ASSERT_EQ(registry.entries.size(), 4u);
  EXPECT_EQ(registry.entries[0].config.name, "alpha");
  EXPECT_EQ(registry.entries[0].type, ProviderType::Declarative);
  EXPECT_EQ(registry.entries[1].config.name, "beta");
  EXPECT_EQ(registry.entries[1].type, ProviderType::Declarative);
  // The custom files come after, in whatever order the folder lists them.
  for (std::size_t i = 2; i < 4; ++i) {
    const auto& e = registry.entries[i];
    EXPECT_EQ(e.type, ProviderType::Custom);
    if (e.config.name == "beta") {
      EXPECT_EQ(e.engine, EngineDefinition::Ollama);
    } else {
      EXPECT_TRUE(e.dynamic_models);
    }
  }
  EXPECT_FALSE(registry.entries[0].dynamic_models);
}

TEST_F(DeclarativeRegistrationTest, ABrokenCustomFileIsSkippedWithAWarningAndTheRestRegister) {
  ScopedFixedProviderEntries builtins({{"a.json", definition("alpha")}});
  write_custom("good.json", definition("good"));
  write_custom("broken.json", R"({"name": "broken")");

  base::log::Capture capture;
  RecordingRegistrar registry;
  ASSERT_TRUE(register_declarative_providers(registry, no_token()));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"alpha", "good"}));

  const auto broken = (custom_providers_dir() / "broken.json").string();
  const bool warned = std::ranges::any_of(capture.records(), [&](const auto& r) {
    return r.level == base::log::Level::Warn && std::ranges::any_of(r.fields, [&](const auto& f) {
             return f.first == "path" && f.second == broken;
           });
  });
  EXPECT_TRUE(warned);
}

TEST_F(DeclarativeRegistrationTest, EngineDecidesTheDefinitionWithTheHostedSpecialCases) {
  struct Case {
    std::string text;
    EngineDefinition engine;
  };
  const Case cases[] = {
      {definition("o", "ollama"), EngineDefinition::Ollama},
      {definition("huggingface", "ollama"), EngineDefinition::Ollama},
      {definition("a", "anthropic", R"(, "catalog_provider_id": "huggingface")"), EngineDefinition::Anthropic},
      {definition("plain"), EngineDefinition::OpenAi},
      {definition("huggingface"), EngineDefinition::HuggingFace},
      {definition("any", "openai", R"(, "catalog_provider_id": "huggingface")"), EngineDefinition::HuggingFace},
      {definition("ollama_cloud"), EngineDefinition::OllamaCloud},
      {definition("any", "openai", R"(, "catalog_provider_id": "ollama_cloud")"), EngineDefinition::OllamaCloud},
  };
  for (const auto& c : cases) {
    RecordingRegistrar registry;
    register_declarative_provider(registry, parse(c.text), ProviderType::Custom, no_token());
    ASSERT_EQ(registry.entries.size(), 1u);
    EXPECT_EQ(registry.entries[0].engine, c.engine) << c.text;
    // Only the Hugging Face engine gets the credentials test.
    EXPECT_EQ(static_cast<bool>(registry.entries[0].inventory_configured), c.engine == EngineDefinition::HuggingFace)
        << c.text;
  }
}

TEST_F(DeclarativeRegistrationTest, ResolveWorksOnAFreshCopyEachTime) {
  auto config = parse(
      definition("p", "openai", R"(, "env_vars": [{"name": "HOST", "default": "d"}])", "http://${HOST}/v1"));
  RecordingRegistrar registry;
  register_declarative_provider(registry, config, ProviderType::Custom, no_token());
  const auto& entry = registry.entries.at(0);
  EXPECT_EQ(entry.resolve().value().base_url, "http://d/v1");
  ::setenv("HOST", "changed", 1);
  EXPECT_EQ(entry.resolve().value().base_url, "http://changed/v1");
  EXPECT_EQ(entry.config.base_url, "http://${HOST}/v1");
}

TEST_F(DeclarativeRegistrationTest, ExpandsPlaceholdersOfDeclaredVariables) {
  ASSERT_TRUE(Config::global().set_secret("TOKEN", std::string("s3cret")));
  ::setenv("PORT", "8080", 1);
  const std::vector<EnvVarConfig> optional_host = {{.name = "HOST"}, {.name = "PORT"}};
  const std::vector<EnvVarConfig> required_host = {{.name = "HOST", .required = true}, {.name = "PORT"}};
  struct Case {
    std::string text;
    std::vector<EnvVarConfig> vars;
    std::string expected;
  };
  const Case cases[] = {
      {"http://${HOST}:${PORT}/", optional_host, "http://${HOST}:8080/"},
      {"${PORT}-${PORT}", optional_host, "8080-8080"},
      {"${UNDECLARED}", optional_host, "${UNDECLARED}"},
      {"t=${TOKEN}", {{.name = "TOKEN", .secret = true}}, "t=s3cret"},
      {"${HOST}", {{.name = "HOST", .required = true, .default_value = "fallback"}}, "fallback"},
      // A value holding a later variable's placeholder is expanded too.
      {"${HOST}", {{.name = "HOST", .default_value = "${PORT}"}, {.name = "PORT"}}, "8080"},
  };
  for (const auto& c : cases) {
    auto r = expand_env_vars(c.text, c.vars);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  auto missing = expand_env_vars("http://${HOST}:${PORT}/", required_host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Required environment variable HOST is not set");
}

TEST_F(DeclarativeRegistrationTest, ResolveLeavesDefinitionsWithoutVariablesAlone) {
  auto config = parse(definition("p", "openai", "", "http://${HOST}/v1"));
  const auto before = config;
  ASSERT_TRUE(resolve_config(config));
  EXPECT_EQ(config, before);
}

TEST_F(DeclarativeRegistrationTest, StreamingVariablesSetTheStreamingSwitch) {
  struct Case {
    std::optional<std::string> env;
    std::string default_json;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"TRUE", "null", true}, {"yes", "null", false}, {std::nullopt, R"("True")", true},
      {std::nullopt, "null", std::nullopt}, {"false", R"("true")", false},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("X_SUPPORTS_STREAMING", c.env->c_str(), 1);
    else ::unsetenv("X_SUPPORTS_STREAMING");
    const auto vars = fmt::format(R"(, "env_vars": [{{"name": "X_SUPPORTS_STREAMING", "default": {}}}])", c.default_json);
    auto config = parse(definition("p", "openai", vars));
    ASSERT_TRUE(resolve_config(config));
    EXPECT_EQ(config.supports_streaming, c.expected) << c.env.value_or("<unset>") << " " << c.default_json;
  }
}

TEST_F(DeclarativeRegistrationTest, DesktopOnlyModeResolvesOnlyTheBridgeProviderAtALoopbackAddress) {
  ::setenv("VELMORA_VODEVER_ONLY", "1", 1);
  const auto velmora = parse(definition(
      "custom_velmora", "openai",
      R"(, "api_key_env": "CUSTOM_VELMORA_API_KEY", "auth": {"command": "x"}, "env_vars": [{"name": "HOST"}])"));

  auto other = parse(definition("other"));
  EXPECT_EQ(resolve_config(other).error().message(), "Доступен только VelmoRA.");

  auto unset = velmora;
  EXPECT_EQ(resolve_config(unset).error().message(), "environment variable not found");

  const std::pair<std::string_view, bool> urls[] = {
      {"http://127.0.0.1:5000", true},       {"http://127.0.0.1:5000/", true},
      {"http://localhost:5000/", false},     {"https://127.0.0.1:5000/", false},
      {"http://127.0.0.1/", false},          {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:5000/x", false},    {"http://127.0.0.1:5000/?q", false},
      {"http://127.0.0.1:5000/?", false},    {"http://127.0.0.1:5000/#f", false},
      {"http://u@127.0.0.1:5000/", false},   {"http://:p@127.0.0.1:5000/", false},
      {"http://10.0.0.1:5000/", false},
  };
  for (const auto& [url, ok] : urls) {
    ::setenv("VELMORA_BRIDGE_URL", std::string(url).c_str(), 1);
    auto config = velmora;
    auto r = resolve_config(config);
    ASSERT_EQ(r.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error().message(), "Некорректный адрес локального соединения VelmoRA.") << url;
      continue;
    }
    EXPECT_EQ(config.base_url, "http://127.0.0.1:5000/v1/chat/completions");
    EXPECT_EQ(config.base_path, "v1/chat/completions");
    EXPECT_EQ(config.api_key_env, "VELMORA_BRIDGE_TOKEN");
    EXPECT_FALSE(config.auth);
    EXPECT_FALSE(config.env_vars);
  }
  ::setenv("VELMORA_BRIDGE_URL", "not a url", 1);
  auto config = velmora;
  EXPECT_FALSE(resolve_config(config));

  // Any other value is not desktop-only mode.
  for (const char* value : {"true", "1 "}) {
    ::setenv("VELMORA_VODEVER_ONLY", value, 1);
    auto plain = parse(definition("other"));
    EXPECT_TRUE(resolve_config(plain)) << value;
  }
}

TEST_F(DeclarativeRegistrationTest, InDesktopOnlyModeOtherRegisteredProvidersCannotBeBuilt) {
  RecordingRegistrar registry;
  register_declarative_provider(registry, parse(definition("huggingface", "openai", R"(, "requires_auth": false)")),
                                ProviderType::Declarative, no_token());
  auto& entry = registry.entries.at(0);
  EXPECT_TRUE(entry.inventory_configured());
  ::setenv("VELMORA_VODEVER_ONLY", "1", 1);
  EXPECT_EQ(entry.resolve().error().message(), "Доступен только VelmoRA.");
  EXPECT_FALSE(entry.inventory_configured());
}

TEST_F(DeclarativeRegistrationTest, HuggingFaceInventoryConfiguredFollowsTheCredentialsAtHand) {
  int token_checks = 0;
  auto counting = [&](bool answer) -> HuggingFaceTokenCheck {
    return [&, answer] {
      ++token_checks;
      return base::Result<bool>(answer);
    };
  };
  auto config = parse(definition("huggingface"));
  EXPECT_FALSE(huggingface_declarative_inventory_configured(config, counting(false)));
  EXPECT_TRUE(huggingface_declarative_inventory_configured(config, counting(true)));
  EXPECT_FALSE(huggingface_declarative_inventory_configured(
      config, [] { return base::Result<bool>(std::unexpected(base::Error("login store unreadable"))); }));
  EXPECT_EQ(token_checks, 2);

  config.auth = providers::declarative::AuthConfig{.command = "x"};
  EXPECT_TRUE(huggingface_declarative_inventory_configured(config, counting(false)));
  config.auth.reset();
  config.requires_auth = false;
  EXPECT_TRUE(huggingface_declarative_inventory_configured(config, counting(false)));
  EXPECT_EQ(token_checks, 2) << "no credentials are looked at when none are needed";

  config.requires_auth = true;
  config.api_key_env = "HF_KEY";
  EXPECT_FALSE(huggingface_declarative_inventory_configured(config, counting(true)));
  ASSERT_TRUE(Config::global().set_secret("HF_KEY", std::string("hf_x")));
  EXPECT_TRUE(huggingface_declarative_inventory_configured(config, counting(false)));
}

}  // namespace
}  // namespace nuvex::providers::declarative
