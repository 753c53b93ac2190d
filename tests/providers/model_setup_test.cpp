#include "providers/model_setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;
using testing::ScopedEnv;

class ModelSetupTest : public ::testing::Test {
 protected:
  static void set_file(const char* key, Json value) {
    auto r = config::Config::global().set_param(key, std::move(value));
    ASSERT_TRUE(r) << r.error().into_error().message();
  }
  static provider_types::JsonMap params(std::string_view text) {
    return Json::parse(text).get_ref<const provider_types::JsonMap&>();
  }
  static std::string error_of(const base::Result<ModelConfig>& r) { return r ? "ok" : r.error().message(); }

  fakes::SettingsRoot root_{{"NUVEX_TEMPERATURE", "NUVEX_TOOLSHIM", "NUVEX_TOOLSHIM_OLLAMA_MODEL", "NUVEX_MAX_TOKENS",
                             "NUVEX_CACHE_TTL", "OPENAI_STORE", "NUVEX_THINKING_EFFORT"}};
};

TEST_F(ModelSetupTest, ToolShimSettingReadsFlagWordsNumbersAndRefusesAnythingElse) {
  const std::string words = "' - must be one of: 1, true, yes, on, 0, false, no, off";
  struct Case {
    std::optional<std::string> env;  // else `file` goes into the settings file
    Json file;
    std::optional<bool> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Yes", nullptr, true, ""},
      {"ON", nullptr, true, ""},
      {"0", nullptr, false, ""},
      {"off", nullptr, false, ""},
      {"maybe", nullptr, std::nullopt, "Invalid value for 'NUVEX_TOOLSHIM': 'maybe" + words},
      {std::nullopt, Json(1), true, ""},
      {std::nullopt, Json(true), true, ""},
      {std::nullopt, Json(2), std::nullopt, "Invalid value for 'NUVEX_TOOLSHIM': '2" + words},
      {std::nullopt, Json::array({"a"}), std::nullopt, R"(Invalid value for 'NUVEX_TOOLSHIM': '["a"])" + words},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or(base::to_compact(c.file)));
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace("NUVEX_TOOLSHIM", c.env->c_str());
    else set_file("NUVEX_TOOLSHIM", c.file);

    auto read = get_nuvex_toolshim(config::Config::global());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.expected);
      EXPECT_EQ(global_toolshim(), *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      EXPECT_FALSE(global_toolshim());
      // Every whole configuration refuses it too.
      EXPECT_EQ(error_of(model_config_from_user_config("openai", "gpt-4o")), c.error);
    }
    ASSERT_TRUE(config::Config::global().delete_param("NUVEX_TOOLSHIM"));
  }
  EXPECT_EQ(get_nuvex_toolshim(config::Config::global()).value(), std::nullopt);
  EXPECT_FALSE(global_toolshim());
}

TEST_F(ModelSetupTest, FlagWordsAreWholeTextsInAnyLetterCase) {
  for (const char* word : {"1", "TRUE", "yEs", "On"}) EXPECT_EQ(parse_bool_config(word), true) << word;
  for (const char* word : {"0", "False", "NO", "oFF"}) EXPECT_EQ(parse_bool_config(word), false) << word;
  for (const char* word : {"", " true", "true ", "y", "2", "enabled"}) {
    auto r = parse_bool_config(word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().message(), fmt::format("Invalid value for 'NUVEX_TOOLSHIM': '{}' - must be one of: 1, "
                                               "true, yes, on, 0, false, no, off",
                                               word));
  }
}

TEST_F(ModelSetupTest, EachSettingIsValidatedWithItsOwnMessage) {
  struct Case {
    const char* key;
    const char* value;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"NUVEX_TEMPERATURE", "0", ""},
      {"NUVEX_TEMPERATURE", "-0.5", "Value for 'NUVEX_TEMPERATURE' is out of valid range: -0.5"},
      {"NUVEX_TOOLSHIM_OLLAMA_MODEL", "   ",
       "Invalid value for 'NUVEX_TOOLSHIM_OLLAMA_MODEL': '   ' - cannot be empty if set"},
      {"NUVEX_MAX_TOKENS", "0", "NUVEX_MAX_TOKENS must be greater than 0"},
      {"NUVEX_MAX_TOKENS", "-3", "NUVEX_MAX_TOKENS must be greater than 0"},
      {"NUVEX_CACHE_TTL", "10m", "NUVEX_CACHE_TTL must be '5m' or '1h', got '10m'"},
      {"NUVEX_CACHE_TTL", " 2H ", "NUVEX_CACHE_TTL must be '5m' or '1h', got '2h'"},
      // The only setting whose read errors are ignored.
      {"OPENAI_STORE", "sometimes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ScopedEnv env(c.key, c.value);
    EXPECT_EQ(error_of(model_config_from_user_config("openai", "gpt-4o")), c.error.empty() ? "ok" : c.error);
  }
}

TEST_F(ModelSetupTest, ConfigurationFromSettingsFillsEveryField) {
  ScopedEnv temperature("NUVEX_TEMPERATURE", "0");
  ScopedEnv shim("NUVEX_TOOLSHIM", "yes");
  ScopedEnv shim_model("NUVEX_TOOLSHIM_OLLAMA_MODEL", " qwen ");
  ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "77");
  ScopedEnv ttl("NUVEX_CACHE_TTL", " 1H ");
  ScopedEnv effort("NUVEX_THINKING_EFFORT", "medium");
  ScopedEnv store("OPENAI_STORE", "false");

  auto openai = model_config_from_user_config("openai", "gpt-4o");
  ASSERT_TRUE(openai) << openai.error().message();
  EXPECT_EQ(openai->model_name, "gpt-4o");
  EXPECT_EQ(openai->temperature, 0.0f);
  EXPECT_TRUE(openai->toolshim);
  EXPECT_EQ(openai->toolshim_model, " qwen ");  // kept exactly as stored
  EXPECT_EQ(openai->max_tokens, 77);
  EXPECT_EQ(Json(*openai->request_params),
            Json::parse(R"({"thinking_effort": "medium", "cache_ttl": "1h", "store": false})"));

  // "store" belongs to the exact provider name "openai" only.
  for (const char* other : {"anthropic", "OpenAI", "openai_compatible"}) {
    auto config = model_config_from_user_config(other, "gpt-4o");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_FALSE(config->request_param<bool>("store").has_value()) << other;
  }
}

TEST_F(ModelSetupTest, MaterializingKeepsWhatTheConfigurationHasButStillChecksTheSettings) {
  ScopedEnv temperature("NUVEX_TEMPERATURE", "0.7");
  ScopedEnv effort("NUVEX_THINKING_EFFORT", "high");
  ScopedEnv ttl("NUVEX_CACHE_TTL", "5m");
  ModelConfig own("m");
  own.temperature = 0.2f;
  own.max_tokens = 100;
  own = std::move(own).with_cache_ttl("1h").with_thinking_effort(ThinkingEffort::Low);

  {
    ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "50");
    auto kept = materialize_model_config("openai", own);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->temperature, 0.2f);
    EXPECT_EQ(kept->max_tokens, 100);
    EXPECT_EQ(kept->cache_ttl(), "1h");
    EXPECT_EQ(kept->thinking_effort(), ThinkingEffort::Low);
  }
  {
    ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "0");
    EXPECT_EQ(error_of(materialize_model_config_inner(own, "openai", true)), "NUVEX_MAX_TOKENS must be greater than 0");
  }

  // Unset stays unset; the default effort only when asked for.
  auto bare = materialize_model_config_inner(ModelConfig("m"), "anthropic", false);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->max_tokens, std::nullopt);
  EXPECT_EQ(bare->temperature, 0.7f);
  EXPECT_EQ(bare->thinking_effort(), std::nullopt);
  EXPECT_EQ(bare->cache_ttl(), "5m");
  EXPECT_EQ(materialize_model_config_inner(ModelConfig("m"), "anthropic", true)->thinking_effort(),
            ThinkingEffort::High);
}

TEST_F(ModelSetupTest, ABlankToolShimModelFailsTheBaseButMaterializingReadsItOnlyWhenNeeded) {
  ScopedEnv blank("NUVEX_TOOLSHIM_OLLAMA_MODEL", "  ");
  // Whatever the switch says.
  for (const char* shim : {"0", "1"}) {
    ScopedEnv toolshim("NUVEX_TOOLSHIM", shim);
    EXPECT_NE(error_of(base_model_config_from_user_config("ollama", "m")), "ok") << shim;
  }

  ModelConfig off("m");
  EXPECT_TRUE(materialize_model_config_inner(off, "ollama", true));
  ModelConfig with_model("m");
  with_model.toolshim = true;
  with_model.toolshim_model = "mine";
  auto kept = materialize_model_config_inner(with_model, "ollama", true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->toolshim_model, "mine");
  ModelConfig needs_one("m");
  needs_one.toolshim = true;
  EXPECT_EQ(error_of(materialize_model_config_inner(needs_one, "ollama", true)),
            "Invalid value for 'NUVEX_TOOLSHIM_OLLAMA_MODEL': '  ' - cannot be empty if set");
}

TEST_F(ModelSetupTest, AnAzureFoundryDeploymentKeepsAReasoningLikeName) {
  auto azure = model_config_from_user_config("azure_foundry", "o3-high");
  ASSERT_TRUE(azure) << azure.error().message();
  EXPECT_EQ(azure->model_name, "o3-high");
  EXPECT_EQ(azure->thinking_effort(), std::nullopt);
  auto openai = base_model_config_from_user_config("openai", "o3-high");
  ASSERT_TRUE(openai) << openai.error().message();
  EXPECT_EQ(openai->model_name, "o3");
  EXPECT_EQ(openai->thinking_effort(), ThinkingEffort::High);
}

TEST_F(ModelSetupTest, ASwitchInsideASessionKeepsTheSessionsThinkingSettings) {
  ScopedEnv effort("NUVEX_THINKING_EFFORT", "high");
  ModelConfig session = ModelConfig("old").with_merged_request_params(
      params(R"({"thinking_effort": "low", "budget_tokens": 900, "cache_ttl": "1h"})"));

  auto switched =
      model_config_from_user_config_with_session_settings("anthropic", "new", &session, params(R"({"extra": 1})"));
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(switched->model_name, "new");
  EXPECT_EQ(Json(*switched->request_params),
            Json::parse(R"({"thinking_effort": "low", "budget_tokens": 900, "extra": 1})"));

  // Without a session effort the configured one applies after all.
  auto fresh = model_config_from_user_config_with_session_settings("anthropic", "new", nullptr);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->thinking_effort(), ThinkingEffort::High);
}

TEST_F(ModelSetupTest, RederivingTheCacheTtlFollowsTheCurrentSetting) {
  const ModelConfig stored = ModelConfig("m").with_cache_ttl("1h");
  EXPECT_EQ(with_rederived_cache_ttl(stored)->cache_ttl(), std::nullopt);
  {
    ScopedEnv ttl("NUVEX_CACHE_TTL", "5M");
    EXPECT_EQ(with_rederived_cache_ttl(stored)->cache_ttl(), "5m");
  }
  ScopedEnv bad("NUVEX_CACHE_TTL", "forever");
  EXPECT_EQ(error_of(with_rederived_cache_ttl(stored)), "NUVEX_CACHE_TTL must be '5m' or '1h', got 'forever'");
}

TEST_F(ModelSetupTest, AOneShotCallRunsWithoutThinkingOrCacheUnderTheSessionId) {
  fakes::ScriptedProvider provider;
  provider.replies = {std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk{conversation::Message::assistant().with_text("done"), std::nullopt}}};
  const ModelConfig config = ModelConfig("m").with_thinking_effort(ThinkingEffort::High);
  const std::vector<mcp::Tool> tools = {mcp::Tool{.name = "t"}};

  auto reply =
      complete_one_shot(provider, config, "s-1", "be brief", {conversation::Message::user().with_text("hi")}, tools);
  ASSERT_TRUE(reply) << reply.error().debug();
  const auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model_config.thinking_effort(), ThinkingEffort::Off);
  EXPECT_TRUE(calls[0].model_config.prompt_cache_disabled());
  EXPECT_EQ(calls[0].session_id, "s-1");
  EXPECT_EQ(calls[0].system, "be brief");
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(config.thinking_effort(), ThinkingEffort::High);  // the caller's copy is untouched

  provider.replies = {std::unexpected(provider_types::ProviderError::rate_limit_exceeded("slow down"))};
  auto refused = complete_one_shot(provider, config, "s-1", "", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), provider_types::ProviderError::rate_limit_exceeded("slow down"));
}

}  // namespace
}  // namespace nuvex::providers
