#include "providers/declarative/custom_providers.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/config/config.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::declarative {
namespace {

namespace fs = std::filesystem;
using config::Config;
using fakes::mode_of;
using fakes::read_file;
using provider_types::ModelInfo;

constexpr std::string_view kDesktopOnly = "Подключение VelmoRA управляется приложением. Другие провайдеры недоступны.";

class CustomProvidersTest : public fakes::SettingsRootTest {
 protected:
  CustomProvidersTest() : SettingsRootTest({"VELMORA_VODEVER_ONLY"}) {}

  static std::optional<std::string> secret(std::string_view name) {
    auto r = Config::global().get_secret<std::string>(name);
    return r ? std::optional(*r) : std::nullopt;
  }
  static void store_secret(std::string_view name, std::string_view value) {
    ASSERT_TRUE(Config::global().set_secret(name, std::string(value)));
  }
  static fs::path file_of(std::string_view id) { return custom_providers_dir() / (std::string(id) + ".json"); }
  static CustomProviderParams params(std::string display_name, std::optional<std::string> key = "sk-1") {
    CustomProviderParams p;
    p.engine = "openai";
    p.display_name = std::move(display_name);
    p.api_url = "https://llm.example/v1";
    p.api_key = std::move(key);
    p.models.push_back(ModelInfo{.name = "m1", .context_limit = 1000});
    return p;
  }
  static DeclarativeProviderConfig stored(std::string_view id) {
    auto loaded = load_provider(id);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded->config;
  }
  // A built-in definition whose key setting has the name a custom id of
  // the same text would get.
  static ScopedFixedProviderEntries builtins() {
    return ScopedFixedProviderEntries(
        {{"openai_like.json",
          R"({"name": "openai_like", "engine": "openai", "display_name": "OpenAI-like",
              "api_key_env": "OPENAI_LIKE_API_KEY", "base_url": "https://builtin.example", "models": []})"},
         {"custom_taken.json",
          R"({"name": "custom_taken", "engine": "ollama", "display_name": "Taken", "base_url": "u", "models": []})"}});
  }
};

TEST_F(CustomProvidersTest, IdsAreMadeFromTheDisplayName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My LLM", "custom_my_llm"}, {" --Quick.LLM!! ", "custom_--quick_llm"}, {"Ünïcode", "custom_n_code"},
      {"***", "custom_"},          {"_a_b_", "custom_a_b"},                   {"Kelvin \u212A", "custom_kelvin_k"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(provider_id_base(name), id) << name;
}

TEST_F(CustomProvidersTest, StrictIdRuleAndPathRule) {
  const std::pair<std::string_view, bool> strict[] = {
      {"custom_a-1", true}, {"_x", true}, {"9", true}, {"-x", false}, {"Custom", false},
      {"a b", false},       {"a.b", false}, {"é", false}};
  for (const auto& [id, ok] : strict) {
    auto r = validate_provider_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!ok) {
      EXPECT_EQ(r.error().message(), fmt::format("Invalid provider id: {}", id));
    }
  }
  EXPECT_EQ(validate_provider_id("").error().message(), "Invalid provider id: provider id cannot be empty");

  const std::pair<std::string_view, bool> path[] = {
      {"Upper.Case", true}, {"é", true},          {"../x", false},         {"a\\b", false},
      {"a\tb", false},      {"a\x7f", false},     {"a\u0085b", false},     {"a\u00a0b", true}};
  for (const auto& [id, ok] : path) {
    auto r = custom_provider_file_path(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (ok) {
      EXPECT_EQ(*r, custom_providers_dir() / (std::string(id) + ".json"));
    } else {
      EXPECT_EQ(r.error().message(), fmt::format("Invalid provider id: {}", id));
    }
  }
  EXPECT_EQ(custom_provider_file_path("").error().message(), "Invalid provider id: <empty>");
  EXPECT_EQ(custom_providers_dir(), root() / "config" / "custom_providers");
  EXPECT_EQ(generate_api_key_name("custom_my_llm"), "CUSTOM_MY_LLM_API_KEY");
}

TEST_F(CustomProvidersTest, GenerateIdClaimsTheFirstFreeNameAndSkipsBuiltInIds) {
  auto scoped = builtins();
  fs::create_directories(custom_providers_dir());
  std::ofstream(file_of("custom_x"));
  std::ofstream(file_of("custom_x_1"));
  auto id = generate_id("X");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "custom_x_2");
  // The claim is the file itself, so the next caller cannot get the same id.
  EXPECT_TRUE(fs::exists(file_of("custom_x_2")));
  EXPECT_EQ(mode_of(file_of("custom_x_2")), 0600u);
  EXPECT_EQ(generate_id("X").value(), "custom_x_3");
  // A built-in id is never generated, so a new file cannot shadow it.
  EXPECT_EQ(generate_id("Taken").value(), "custom_taken_1");
  EXPECT_FALSE(fs::exists(file_of("custom_taken")));
}

TEST_F(CustomProvidersTest, CreateWritesThePrettyFileOwnerOnlyAndTheKeyToTheSecretStore) {
  auto p = params("My LLM");
  p.headers = std::map<std::string, std::string>{{"X-A", "1"}};
  p.supports_streaming = true;
  auto created = create_custom_provider(p);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "custom_my_llm");
  EXPECT_EQ(read_file(file_of("custom_my_llm")), R"({
  "name": "custom_my_llm",
  "engine": "openai",
  "display_name": "My LLM",
  "description": "Custom My LLM provider",
  "api_key_env": "CUSTOM_MY_LLM_API_KEY",
  "base_url": "https://llm.example/v1",
  "models": [
    {
      "name": "m1",
      "context_limit": 1000,
      "input_token_cost": null,
      "output_token_cost": null,
      "currency": null,
      "supports_cache_control": null,
      "reasoning": false
    }
  ],
  "headers": {
    "X-A": "1"
  },
  "session_id_header_override": null,
  "timeout_seconds": null,
  "supports_streaming": true,
  "requires_auth": true,
  "catalog_provider_id": null,
  "base_path": null,
  "env_vars": null,
  "auth": null,
  "dynamic_models": null,
  "skip_canonical_filtering": false,
  "model_doc_link": null,
  "setup_steps": [],
  "toolshim": false,
  "preserves_thinking": true,
  "emit_clear_thinking": false,
  "setup": null
})");
  EXPECT_EQ(mode_of(file_of("custom_my_llm")), 0600u);
  EXPECT_EQ(secret("CUSTOM_MY_LLM_API_KEY"), "sk-1");

  auto loaded = load_provider("custom_my_llm");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->editable);
  EXPECT_EQ(loaded->config, *created);
  EXPECT_EQ(create_custom_provider(params("My LLM")).value().name, "custom_my_llm_1");
}

TEST_F(CustomProvidersTest, CreateChecksTheKeyAgainstTheAuthCommand) {
  struct Case {
    std::optional<std::string> key;
    bool with_auth;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"   ", false, "apiKey cannot be empty"},
      {std::nullopt, false, "apiKey cannot be empty"},
      {" k ", true, "cannot set both apiKey and auth.command"},
      {"  ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = params("Keyed", c.key);
    if (c.with_auth) p.auth = AuthConfig{.command = "print-token"};
    auto r = create_custom_provider(p);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_FALSE(fs::exists(file_of("custom_keyed"))) << "a failed create leaves no claimed file";
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->api_key_env, "");
      EXPECT_EQ(r->auth->command, "print-token");
      EXPECT_FALSE(secret("CUSTOM_KEYED_API_KEY"));
    }
  }
}

TEST_F(CustomProvidersTest, CreateParsesTheEngineAndDefaultsPreservesThinkingByIt) {
  auto p = params("Claude-ish");
  p.engine = " Anthropic_Compatible ";
  auto created = create_custom_provider(p);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->engine, ProviderEngine::Anthropic);
  EXPECT_FALSE(created->preserves_thinking);

  p = params("Gem");
  p.engine = "gemini";
  auto failed = create_custom_provider(p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Invalid provider type: gemini");
  EXPECT_FALSE(fs::exists(file_of("custom_gem")));
  EXPECT_EQ(secret("CUSTOM_GEM_API_KEY"), "sk-1") << "the key stored before the engine check stays";
}

TEST_F(CustomProvidersTest, ConcurrentCreatesOfOneNameGetDistinctIdsAndFiles) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto p = params("Same");
      p.api_url = fmt::format("https://host{}.example", i);
      auto r = create_custom_provider(p);
      ids[i] = r ? r->name : r.error().message();
    });
  for (auto& t : threads) t.join();

  std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    auto c = stored(ids[i]);
    EXPECT_EQ(c.name, ids[i]);
    EXPECT_EQ(c.base_url, fmt::format("https://host{}.example", i));
  }
}

TEST_F(CustomProvidersTest, UpdateKeepsTheIdAndMergesModelsHeadersAndThinking) {
  auto p = params("Orig");
  p.headers = std::map<std::string, std::string>{{"X-A", "1"}};
  ModelInfo rich{.name = "m1", .resolved_model = "m1-2024", .context_limit = 1000, .currency = "USD",
                 .reasoning = true, .supports_vision = true};
  // Model records can be copied but not copy-assigned, hence the explicit vectors.
  p.models = std::vector{rich, ModelInfo{.name = "gone"}};
  ASSERT_TRUE(create_custom_provider(p));

  auto u = params("Renamed", std::nullopt);
  u.engine = "ollama";
  u.models = std::vector{ModelInfo{.name = "m1", .context_limit = 2000}, ModelInfo{.name = "new"}};
  ASSERT_TRUE(update_custom_provider("custom_orig", u));
  auto c = stored("custom_orig");
  EXPECT_EQ(c.display_name, "Renamed");
  EXPECT_EQ(c.description, "Custom Orig provider");
  EXPECT_FALSE(fs::exists(file_of("custom_renamed")));
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-A", "1"}})) << "headers not given are kept";
  EXPECT_FALSE(c.preserves_thinking) << "a changed engine takes its own default";
  EXPECT_EQ(c.api_key_env, "CUSTOM_ORIG_API_KEY");
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0].context_limit, 2000u);
  EXPECT_EQ(c.models[0].resolved_model, "m1-2024");
  EXPECT_EQ(c.models[0].currency, "USD");
  EXPECT_TRUE(c.models[0].reasoning);
  EXPECT_FALSE(c.models[0].supports_vision) << "vision comes from the new model only";
  EXPECT_EQ(c.models[1].name, "new");

  u.headers = std::map<std::string, std::string>{};
  u.preserves_thinking = true;
  ASSERT_TRUE(update_custom_provider("custom_orig", u));
  c = stored("custom_orig");
  EXPECT_FALSE(c.headers) << "an empty map removes the headers";
  EXPECT_TRUE(c.preserves_thinking);
  EXPECT_EQ(mode_of(file_of("custom_orig")), 0600u);
}

TEST_F(CustomProvidersTest, UpdateSetsChecksOrDeletesOnlyItsOwnKey) {
  ASSERT_TRUE(create_custom_provider(params("Keyed")));
  auto u = params("Keyed", "sk-2");
  ASSERT_TRUE(update_custom_provider("custom_keyed", u));
  EXPECT_EQ(secret("CUSTOM_KEYED_API_KEY"), "sk-2");

  // Switching to an auth command deletes the generated key secret.
  u = params("Keyed", std::nullopt);
  u.auth = AuthConfig{.command = "print-token"};
  ASSERT_TRUE(update_custom_provider("custom_keyed", u));
  EXPECT_FALSE(secret("CUSTOM_KEYED_API_KEY"));
  EXPECT_EQ(stored("custom_keyed").api_key_env, "");

  // Back to a key: none given and none stored.
  u.auth.reset();
  auto r = update_custom_provider("custom_keyed", u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apiKey is required when auth is enabled and no secret is stored");
  ::setenv("CUSTOM_KEYED_API_KEY", "from-env", 1);
  EXPECT_TRUE(update_custom_provider("custom_keyed", u)) << "a key in the environment counts as stored";
  ::unsetenv("CUSTOM_KEYED_API_KEY");

  // A key setting shared with another provider is never deleted.
  store_secret("SHARED_API_KEY", "keep");
  auto shared = stored("custom_keyed");
  shared.api_key_env = "SHARED_API_KEY";
  ASSERT_TRUE(persist_custom_provider(shared));
  u.requires_auth = false;
  ASSERT_TRUE(update_custom_provider("custom_keyed", u));
  EXPECT_EQ(secret("SHARED_API_KEY"), "keep");
  EXPECT_EQ(stored("custom_keyed").api_key_env, "");
}

TEST_F(CustomProvidersTest, UpdateOfABuiltInOnlyChangesItsKey) {
  auto scoped = builtins();
  auto u = params("Ignored", "sk-builtin");
  ASSERT_TRUE(update_custom_provider("openai_like", u));
  EXPECT_EQ(secret("OPENAI_LIKE_API_KEY"), "sk-builtin");
  EXPECT_FALSE(fs::exists(custom_providers_dir()));
  auto loaded = load_provider("openai_like");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->editable);
  EXPECT_EQ(loaded->config.display_name, "OpenAI-like");

  // Switching a built-in to no auth never deletes the user's real key.
  auto no_auth = params("Ignored", std::nullopt);
  no_auth.requires_auth = false;
  ASSERT_TRUE(update_custom_provider("openai_like", no_auth));
  EXPECT_EQ(secret("OPENAI_LIKE_API_KEY"), "sk-builtin");
}

TEST_F(CustomProvidersTest, RemoveDeletesTheFileAndItsKeyButRefusesBuiltIns) {
  auto scoped = builtins();
  ASSERT_TRUE(create_custom_provider(params("Gone")));
  ASSERT_TRUE(remove_custom_provider("custom_gone"));
  EXPECT_FALSE(fs::exists(file_of("custom_gone")));
  EXPECT_FALSE(secret("CUSTOM_GONE_API_KEY"));
  EXPECT_EQ(remove_custom_provider("custom_gone").error().message(), "Provider not found: custom_gone");

  // The built-in's key setting is the user's real key: removing must touch nothing.
  store_secret("OPENAI_LIKE_API_KEY", "real-key");
  auto refused = remove_custom_provider("openai_like");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Built-in provider cannot be removed: openai_like");
  EXPECT_EQ(secret("OPENAI_LIKE_API_KEY"), "real-key");

  // A custom file named like a built-in shadows it and can be removed.
  auto shadow = stored("openai_like");
  shadow.display_name = "Mine";
  ASSERT_TRUE(persist_custom_provider(shadow));
  auto loaded = load_provider("openai_like");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->editable);
  EXPECT_EQ(loaded->config.display_name, "Mine");
  ASSERT_TRUE(remove_custom_provider("openai_like"));
  EXPECT_FALSE(load_provider("openai_like")->editable);
}

TEST_F(CustomProvidersTest, DesktopOnlyModeRefusesChangesOnlyForExactlyOne) {
  ASSERT_TRUE(create_custom_provider(params("Kept")));
  ::setenv("VELMORA_VODEVER_ONLY", "1", 1);
  EXPECT_EQ(create_custom_provider(params("New")).error().message(), kDesktopOnly);
  EXPECT_EQ(update_custom_provider("custom_kept", params("Kept")).error().message(), kDesktopOnly);
  EXPECT_EQ(remove_custom_provider("custom_kept").error().message(), kDesktopOnly);
  EXPECT_TRUE(fs::exists(file_of("custom_kept")));
  EXPECT_FALSE(fs::exists(file_of("custom_new")));

  for (const char* value : {"true", "1 ", "01"}) {
    ::setenv("VELMORA_VODEVER_ONLY", value, 1);
    EXPECT_TRUE(update_custom_provider("custom_kept", params("Kept"))) << value;
  }
  EXPECT_TRUE(remove_custom_provider("custom_kept"));
}

TEST_F(CustomProvidersTest, LoadProviderReportsUnknownIdsAndBadFiles) {
  EXPECT_EQ(load_provider("nowhere").error().message(), "Provider not found: nowhere");
  EXPECT_EQ(load_provider("a/b").error().message(), "Invalid provider id: a/b");
  fs::create_directories(custom_providers_dir());
  std::ofstream(file_of("custom_bad")) << "{}";
  EXPECT_EQ(load_provider("custom_bad").error().message(), "missing field `name`");
}

}  // namespace
}  // namespace nuvex::providers::declarative
