#include "provider_types/model_config.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/scoped_catalog.hpp"

namespace nuvex::provider_types {
namespace {

using canonical::Modality;
using testing::model_record;
using testing::ScopedCatalog;

JsonMap params(std::string_view object_text) {
  Json object = Json::parse(object_text);
  return std::move(object.get_ref<JsonMap&>());
}

ModelConfig with_params(std::string name, std::string_view object_text) {
  ModelConfig c(std::move(name));
  c.request_params = params(object_text);
  return c;
}

std::string params_text(const ModelConfig& c) {
  return c.request_params ? base::to_compact(Json(*c.request_params)) : "absent";
}

TEST(ModelConfig, EffortSuffixNormalisation) {
  struct Case {
    std::string input;
    std::string name;
    std::optional<std::string> effort;
  };
  const std::vector<Case> cases = {
      {"gpt-5-xhigh", "gpt-5", "max"},
      {"gpt-5-none", "gpt-5", "off"},
      {"o3-mini-high", "o3-mini", "high"},
      {"gpt-5.1-codex-medium", "gpt-5.1-codex", "medium"},
      {"openai/o4-mini-low", "openai/o4-mini", "low"},
      {"grok-3-mini-low", "grok-3-mini", "low"},
      {"Grok-4.5-xhigh", "Grok-4.5", "max"},
      {"gpt-5-High", "gpt-5-High", std::nullopt},   // suffix compares case-sensitively
      {"claude-sonnet-high", "claude-sonnet-high", std::nullopt},
      {"gpt-4o-high", "gpt-4o-high", std::nullopt},
      {"grok-4-high", "grok-4-high", std::nullopt},
      {"gpt-5-mini", "gpt-5-mini", std::nullopt},
      {"o3", "o3", std::nullopt},
  };
  for (const auto& c : cases) {
    const ModelConfig config(c.input);
    EXPECT_EQ(config.model_name, c.name) << c.input;
    EXPECT_EQ(config.request_param<std::string>("thinking_effort"), c.effort) << c.input;
    if (!c.effort) {
      EXPECT_FALSE(config.request_params) << c.input;
    }
  }
}

TEST(ModelConfig, AnExistingEffortWinsButTheNameIsStillShortened) {
  ModelConfig c = with_params("x", R"({"thinking_effort":"low"})");
  c.model_name = "gpt-5-high";
  c.normalize_effort_suffix();
  EXPECT_EQ(c.model_name, "gpt-5");
  EXPECT_EQ(c.thinking_effort(), ThinkingEffort::Low);
}

TEST(ModelConfigJson, WritesFixedKeyOrderAndNeverTheContextLimit) {
  ModelConfig minimal("gpt-4o");
  minimal.context_limit = 200000;
  minimal.request_headers = std::map<std::string, std::string>{{"X-Test", "1"}};
  EXPECT_EQ(base::write_compact(minimal),
            R"({"model_name":"gpt-4o","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null})");

  ModelConfig full = with_params("llama3", R"({"z":1,"a":{"b":[true]}})");
  full.temperature = 0.7f;
  full.max_tokens = 4096;
  full.toolshim = true;
  full.toolshim_model = "mistral";
  full.reasoning = false;
  full.supports_vision = true;
  EXPECT_EQ(base::write_compact(full),
            R"({"model_name":"llama3","temperature":0.7,"max_tokens":4096,"toolshim":true,"toolshim_model":"mistral",)"
            R"("request_params":{"z":1,"a":{"b":[true]}},"reasoning":false,"supports_vision":true})");

  ModelConfig empty_params("m");
  empty_params.request_params.emplace();
  EXPECT_EQ(base::to_compact(to_json(empty_params)["request_params"]), "{}");
}

TEST(ModelConfigJson, ReadsKeysInAnyOrderAndNullAsAbsent) {
  auto c = base::read_json_text<ModelConfig>(
      R"({"supports_vision":null,"toolshim":false,"unknown":[1],"context_limit":200000,"temperature":1,)"
      R"("max_tokens":null,"toolshim_model":null,"reasoning":true,"request_params":{"cache_ttl":"1h"},)"
      R"("model_name":"claude-sonnet-4"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->model_name, "claude-sonnet-4");
  EXPECT_EQ(c->context_limit, 200000u);
  EXPECT_EQ(c->temperature, 1.0f);
  EXPECT_EQ(c->max_tokens, std::nullopt);
  EXPECT_EQ(c->toolshim_model, std::nullopt);
  EXPECT_EQ(c->reasoning, true);
  EXPECT_EQ(c->supports_vision, std::nullopt);
  EXPECT_EQ(c->request_headers, std::nullopt);
  EXPECT_EQ(c->cache_ttl(), "1h");
  EXPECT_EQ(base::write_compact(*c),
            R"({"model_name":"claude-sonnet-4","temperature":1.0,"max_tokens":null,"toolshim":false,)"
            R"("toolshim_model":null,"request_params":{"cache_ttl":"1h"},"reasoning":true})");

  auto huge = base::read_json_text<ModelConfig>(R"({"model_name":"m","toolshim":false,"temperature":1e300})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->temperature, std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_json(*huge)["temperature"], nullptr);
}

TEST(ModelConfigJson, ReaderNormalisesTheStoredName) {
  auto c = base::read_json_text<ModelConfig>(R"({"model_name":"gpt-5-high","toolshim":false})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->model_name, "gpt-5");
  EXPECT_EQ(c->thinking_effort(), ThinkingEffort::High);

  auto from_yaml = base::read_yaml_text<ModelConfig>("model_name: o3-xhigh\ntoolshim: true\n");
  ASSERT_TRUE(from_yaml);
  EXPECT_EQ(from_yaml->model_name, "o3");
  EXPECT_EQ(from_yaml->thinking_effort(), ThinkingEffort::Max);
}

TEST(ModelConfigJson, RejectsBadDocuments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"toolshim":false})", "missing field `model_name`"},
      {R"({"model_name":"m"})", "missing field `toolshim`"},
      {R"({"model_name":"m","toolshim":false,"model_name":"n"})", "duplicate field `model_name`"},
      {R"({"model_name":"m","toolshim":null})", "invalid type: null, expected a boolean"},
      {R"({"model_name":"m","toolshim":false,"max_tokens":"x"})", "invalid type: string \"x\", expected i32"},
      {R"({"model_name":"m","toolshim":false,"context_limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"model_name":"m","toolshim":false,"request_params":[]})", "invalid type: sequence, expected a map"},
      {R"({"model_name":"m","toolshim":false,"reasoning":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["m"])", "invalid type: sequence, expected struct ModelConfig"},
  };
  for (const auto& [text, error] : cases) {
    auto c = base::read_json_text<ModelConfig>(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), error) << text;
  }
}

TEST(ModelConfig, TypedParameterReadsDropWrongTypes) {
  const ModelConfig c = with_params(
      "m", R"({"s":"text","n":3,"f":3.0,"big":3000000000,"b":true,"disable_prompt_cache":"true","thinking_effort":"max"})");
  EXPECT_EQ(c.request_param<std::string>("s"), "text");
  EXPECT_EQ(c.request_param<std::string>("n"), std::nullopt);
  EXPECT_EQ(c.request_param<std::int32_t>("n"), 3);
  EXPECT_EQ(c.request_param<std::int32_t>("f"), std::nullopt);
  EXPECT_EQ(c.request_param<std::int32_t>("big"), std::nullopt);
  EXPECT_EQ(c.request_param<bool>("b"), true);
  EXPECT_EQ(c.request_param<bool>("missing"), std::nullopt);
  EXPECT_FALSE(c.prompt_cache_disabled());
  EXPECT_EQ(c.thinking_effort(), ThinkingEffort::Max);

  EXPECT_EQ(with_params("m", R"({"thinking_effort":"extreme"})").thinking_effort(), std::nullopt);
  EXPECT_EQ(with_params("m", R"({"thinking_effort":2})").thinking_effort(), std::nullopt);
  EXPECT_EQ(ModelConfig("m").thinking_effort(), std::nullopt);
  EXPECT_TRUE(ModelConfig("m").with_prompt_cache_disabled().prompt_cache_disabled());
}

TEST(ModelConfig, RequestParameterBuilders) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // JSON object text, or absent
    std::function<ModelConfig(ModelConfig)> build;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"merge into absent keeps an empty map", std::nullopt,
       [](ModelConfig c) { return std::move(c).with_merged_request_params({}); }, "{}"},
      {"merge replaces in place and appends", R"({"a":1,"b":2})",
       [](ModelConfig c) { return std::move(c).with_merged_request_params(params(R"({"c":3,"a":9})")); },
       R"({"a":9,"b":2,"c":3})"},
      {"cache ttl is not validated", std::nullopt, [](ModelConfig c) { return std::move(c).with_cache_ttl("2d"); },
       R"({"cache_ttl":"2d"})"},
      {"clamp 1h", R"({"cache_ttl":"1h"})", [](ModelConfig c) { return std::move(c).with_cache_ttl_clamped(); },
       R"({"cache_ttl":"5m"})"},
      {"clamp keeps 5m", R"({"cache_ttl":"5m"})", [](ModelConfig c) { return std::move(c).with_cache_ttl_clamped(); },
       R"({"cache_ttl":"5m"})"},
      {"clamp leaves a number", R"({"cache_ttl":300})",
       [](ModelConfig c) { return std::move(c).with_cache_ttl_clamped(); }, R"({"cache_ttl":300})"},
      {"clamp leaves absent", std::nullopt, [](ModelConfig c) { return std::move(c).with_cache_ttl_clamped(); },
       "absent"},
      {"remove last ttl", R"({"cache_ttl":"1h"})", [](ModelConfig c) { return std::move(c).without_cache_ttl(); },
       "absent"},
      {"remove ttl keeps others", R"({"cache_ttl":"1h","a":1})",
       [](ModelConfig c) { return std::move(c).without_cache_ttl(); }, R"({"a":1})"},
      {"remove from empty map", "{}", [](ModelConfig c) { return std::move(c).without_cache_ttl(); }, "absent"},
      {"effort", R"({"thinking_effort":"low"})",
       [](ModelConfig c) { return std::move(c).with_thinking_effort(ThinkingEffort::Off); },
       R"({"thinking_effort":"off"})"},
      {"default effort keeps a text", R"({"thinking_effort":"low"})",
       [](ModelConfig c) { return std::move(c).with_default_thinking_effort(ThinkingEffort::High); },
       R"({"thinking_effort":"low"})"},
      {"default effort replaces a number", R"({"thinking_effort":3})",
       [](ModelConfig c) { return std::move(c).with_default_thinking_effort(ThinkingEffort::High); },
       R"({"thinking_effort":"high"})"},
      {"no default effort given", std::nullopt,
       [](ModelConfig c) { return std::move(c).with_default_thinking_effort(std::nullopt); }, "absent"},
      {"default effort into absent", std::nullopt,
       [](ModelConfig c) { return std::move(c).with_default_thinking_effort(ThinkingEffort::Medium); },
       R"({"thinking_effort":"medium"})"},
  };
  for (const auto& c : cases) {
    ModelConfig config("m");
    if (c.before) config.request_params = params(*c.before);
    EXPECT_EQ(params_text(c.build(std::move(config))), c.after) << c.name;
  }
}

TEST(ModelConfig, ReasoningModelTests) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"anthropic/Claude-3-haiku", true},
      {"google/gemini-3-pro", true},
      {"Gemini-3-flash", true},
      {"vertex-gemini-3", true},
      {"glm-5.3", true},
      {"us.vendor.glm-5.3", true},
      {"z-ai/GLM-5-3-fp8", true},
      {"kimi-k3", true},
      {"moonshot/Kimi_K3.instruct", true},
      {"o4-mini", true},
      {"gpt-5", true},
      {"grok-4.20", true},
      {"vendor.glm-5.3", false},
      {"glm-5.2", false},
      {"glm-53", false},
      {"kimi-k2", false},
      {"gemini-2.5-pro", false},
      {"gpt-4o", false},
      {"grok-4-fast-non-reasoning", false},
      {"llama-3.3-70b", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ModelConfig(name).is_reasoning_model(), expected) << name;

  ModelConfig says_no("o3");
  says_no.reasoning = false;
  EXPECT_FALSE(says_no.is_reasoning_model());
  ModelConfig says_yes("llama-3");
  says_yes.reasoning = true;
  EXPECT_TRUE(says_yes.is_reasoning_model());
}

class ModelConfigCatalog : public ::testing::Test {
 protected:
  static canonical::CanonicalModelRegistry catalog() {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "gpt-5", model_record(400000, 128000, true, {Modality::Text, Modality::Image}));
    testing::add_model(c, "acme", "same-limits", model_record(8192, 8192, std::nullopt));
    testing::add_model(c, "acme", "no-output", model_record(8192, std::nullopt, false, {Modality::Text, Modality::Pdf}));
    return c;
  }
  ScopedCatalog scoped_{catalog()};
};

TEST_F(ModelConfigCatalog, CanonicalLookupRetriesWithoutTheEffortSuffix) {
  EXPECT_TRUE(ModelConfig::canonical_model("gpt-5", "openai"));
  EXPECT_TRUE(ModelConfig::canonical_model("gpt-5-High", "openai"));
  EXPECT_FALSE(ModelConfig::canonical_model("gpt-5-turbo", "openai"));
  EXPECT_TRUE(ModelConfig::canonical_model("gpt-5", "azure"));  // a host's name, under its maker's key
  EXPECT_FALSE(ModelConfig::canonical_model("house-model", "azure"));
}

TEST_F(ModelConfigCatalog, CanonicalLimitsFillOnlyAbsentFields) {
  const ModelConfig filled = ModelConfig("gpt-5").with_canonical_limits("openai");
  EXPECT_EQ(filled.max_tokens, 128000);
  EXPECT_EQ(filled.reasoning, true);
  EXPECT_EQ(filled.supports_vision, true);
  EXPECT_EQ(filled.context_limit, std::nullopt);

  ModelConfig preset("gpt-5-High");  // not normalised: found through the suffix retry
  preset.max_tokens = 10;
  preset.reasoning = false;
  preset.supports_vision = false;
  const ModelConfig kept = ModelConfig(preset).with_canonical_limits("openai");
  EXPECT_EQ(kept, preset);

  const ModelConfig same = ModelConfig("same-limits").with_canonical_limits("acme");
  EXPECT_EQ(same.max_tokens, std::nullopt);  // an output limit equal to the context is no limit
  EXPECT_EQ(same.reasoning, std::nullopt);
  EXPECT_EQ(same.supports_vision, false);

  EXPECT_EQ(ModelConfig("unknown").with_canonical_limits("acme"), ModelConfig("unknown"));
}

TEST_F(ModelConfigCatalog, CanonicalVisionSupport) {
  EXPECT_EQ(ModelConfig("gpt-5").with_canonical_vision_support("openai").supports_vision, true);
  EXPECT_EQ(ModelConfig("no-output").with_canonical_vision_support("acme").supports_vision, false);
  EXPECT_EQ(ModelConfig("unknown").with_canonical_vision_support("acme").supports_vision, std::nullopt);
  ModelConfig preset("gpt-5");
  preset.supports_vision = false;
  const ModelConfig kept = std::move(preset).with_canonical_vision_support("openai");
  EXPECT_EQ(kept.supports_vision, false);
  EXPECT_EQ(kept.max_tokens, std::nullopt);
}

TEST(ModelConfig, InheritsOnlySessionSettings) {
  const ModelConfig previous = with_params(
      "old", R"({"cache_ttl":"1h","preserve_thinking_context":true,"budget_tokens":100,"thinking_effort":"high"})");

  EXPECT_EQ(params_text(ModelConfig("new").with_inherited_session_settings_from(&previous, std::nullopt)),
            R"({"thinking_effort":"high","budget_tokens":100,"preserve_thinking_context":true})");

  EXPECT_EQ(params_text(with_params("new", R"({"thinking_effort":"low","x":1})")
                            .with_inherited_session_settings_from(&previous, std::nullopt)),
            R"({"thinking_effort":"low","x":1,"budget_tokens":100,"preserve_thinking_context":true})");

  EXPECT_EQ(params_text(ModelConfig("new").with_inherited_session_settings_from(
                &previous, params(R"({"budget_tokens":5,"cache_ttl":"5m"})"))),
            R"({"thinking_effort":"high","budget_tokens":5,"preserve_thinking_context":true,"cache_ttl":"5m"})");

  const ModelConfig no_params("old");
  const ModelConfig empty_params = with_params("old", "{}");
  const ModelConfig unrelated = with_params("old", R"({"cache_ttl":"1h"})");
  for (const ModelConfig* p : {&no_params, &empty_params, &unrelated, static_cast<const ModelConfig*>(nullptr)})
    EXPECT_EQ(params_text(ModelConfig("new").with_inherited_session_settings_from(p, std::nullopt)), "absent");
  EXPECT_EQ(params_text(ModelConfig("new").with_inherited_session_settings_from(nullptr, JsonMap{})), "{}");
}

}  // namespace
}  // namespace nuvex::provider_types
