#include "provider_types/canonical/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/scoped_catalog.hpp"
#include "provider_types/canonical/builtin_tables.hpp"
#include "provider_types/canonical/registry.hpp"
#include "provider_types/prompt_read_limit.hpp"

namespace nuvex::canonical {
namespace {

using base::Json;

base::Result<ProviderSetupMetadata> read_setup(std::string_view text) {
  return base::read_json_text<ProviderSetupMetadata>(text);
}

// A prompt is read from a file or a stream only up to a bound, which must
// stay past what the widest window of the built-in catalog holds even at 16
// bytes a token: otherwise a prompt some model takes is refused unread.
TEST(BuiltinCatalog, ThePromptReadLimitHoldsMoreThanTheWidestContextWindow) {
  std::uint64_t widest = 0;
  for (const auto& model : builtin::models()) widest = std::max(widest, model.context);
  EXPECT_GE(widest, 1000000u);
  EXPECT_GE(provider_types::kPromptReadLimit, widest * 16);
}

TEST(ProviderSetupMetadataJson, WritesAllElevenKeysInOrderAndReadsThemBack) {
  const auto setup = ProviderSetupMetadata::cli_agent("tool", {"t", "tool-cli"})
                         .with_docs_url("https://docs")
                         .with_field("TOOL_HOST", "Host", std::nullopt, "http://localhost")
                         .with_field("TOOL_KEY", "Key", "Paste it");
  const Json json = to_json(setup);
  EXPECT_EQ(base::to_compact(json),
            R"({"category":"agent","acp":false,"setup_method":"cli_auth","group":"default","docs_url":"https://docs",)"
            R"("aliases":["t","tool-cli"],"native_connect_query":null,"binary_name":"tool",)"
            R"("setup_capabilities":{"install":false,"auth":false,"auth_status":false},)"
            R"("show_only_when_installed":false,"field_overrides":[)"
            R"({"key":"TOOL_HOST","label":"Host","placeholder":null,"default_value":"http://localhost"},)"
            R"({"key":"TOOL_KEY","label":"Key","placeholder":"Paste it","default_value":null}]})");
  auto back = read_setup(base::to_pretty(json));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, setup);

  // Only the three required keys: everything else takes its default.
  auto minimal = read_setup(R"({"group": "additional", "setup_method": "oauth_device_code", "category": "model"})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, (ProviderSetupMetadata{.setup_method = ProviderSetupMethod::OauthDeviceCode,
                                             .group = ProviderSetupGroup::Additional}));

  // Nested records ignore keys they do not know.
  auto nested = read_setup(R"({"category": "model", "setup_method": "local", "group": "default",
      "setup_capabilities": {"install": true, "auth": false, "auth_status": true, "extra": 1},
      "field_overrides": [{"key": "K", "label": "L", "hint": "x"}]})");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->setup_capabilities, (ProviderSetupCapabilities{.install = true, .auth_status = true}));
  EXPECT_EQ(nested->field_overrides, (std::vector<ProviderSetupFieldOverride>{{"K", "L"}}));
}

TEST(ProviderSetupMetadataJson, RefusesMissingAndUnknownKeys) {
  const std::string required = R"("category": "model", "setup_method": "none", "group": "default")";
  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {R"({"setup_method": "none", "group": "default"})", "missing field `category`"},
      {R"({"category": "model", "group": "default"})", "missing field `setup_method`"},
      {R"({"category": "model", "setup_method": "none"})", "missing field `group`"},
      {"{" + required + R"(, "docs": "x"})", "unknown field `docs`, expected one of `category`, `acp`,"},
      {R"({"category": "cloud", "setup_method": "none", "group": "default"})", "unknown variant `cloud`"},
      {"{" + required + R"(, "setup_capabilities": {"install": true, "auth": true}})", "missing field `auth_status`"},
      {"{" + required + R"(, "field_overrides": [{"key": "K"}]})", "missing field `label`"},
      {"{" + required + R"(, "field_overrides": [{"label": "L"}]})", "missing field `key`"},
  };
  for (const auto& c : cases) {
    auto r = read_setup(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.text << "\n" << r.error().message();
  }
}

TEST(FieldLabel, DropsTheOwnPrefixAndCapitalisesWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OPENAI_API_KEY", "OPENAI API Key"},
      {"GCP_PROJECT_ID", "GCP Project ID"},
      {"NUVEX_PROVIDER", "Provider"},
      {"NUVEX_", ""},
      {"OPENAI__HOST", "OPENAI Host"},
      {"nuvex_host", "Nuvex Host"},
      {"AWS_OAUTH_LLM_URL", "AWS OAUTH LLM URL"},
      {"_LEADING_", "Leading"},
      {"ÉTÉ_VALUE", "Été Value"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(field_label(name), label) << name;
}

TEST(ProviderFormat, ReadsEitherFormInAnyCase) {
  EXPECT_EQ(provider_format_from_str("OpenAI_Compatible"), ProviderFormat::OpenAi);
  EXPECT_EQ(provider_format_from_str("openai"), ProviderFormat::OpenAi);
  EXPECT_EQ(provider_format_from_str("ANTHROPIC_compatible"), ProviderFormat::Anthropic);
  EXPECT_EQ(provider_format_from_str("Ollama"), ProviderFormat::Ollama);
  for (const char* text : {"gemini", "Gemini", " openai", ""}) {
    auto r = provider_format_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), std::string("unknown provider format: ") + text);
  }
}

TEST(ProviderMetadataTable, ReadsRowsAndDerivesFormatAndKeyVariable) {
  auto table = parse_provider_metadata(R"([
    {"id": "one", "display_name": "One", "npm": "@ai-sdk/openai-compatible", "api": "https://one/v1",
     "env": ["FIRST_VAR", "ONE_API_KEY"], "model_count": 3, "logo": "ignored"},
    {"id": "two-ai", "display_name": "Two", "npm": "two-anthropic-ollama", "env": [], "model_count": 0},
    {"id": "three", "display_name": "Three", "npm": "ollama-ai-provider", "env": [], "model_count": 1},
    {"id": "four", "display_name": "Four", "npm": "@ai-sdk/mistral", "env": [], "model_count": 1},
    {"id": "five", "display_name": "Five", "env": [], "model_count": 1},
    {"id": "one", "display_name": "One again", "npm": "@ai-sdk/openai", "env": [], "model_count": 9}
  ])");
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 5u);
  const auto& one = table->at("one");
  EXPECT_EQ(one.display_name, "One again");  // the later row replaces the earlier
  EXPECT_EQ(one.model_count, 9u);

  EXPECT_EQ(row_format(one), ProviderFormat::OpenAi);
  EXPECT_EQ(row_format(table->at("two-ai")), ProviderFormat::Anthropic);  // tested before "ollama"
  EXPECT_EQ(row_format(table->at("three")), ProviderFormat::Ollama);
  EXPECT_EQ(row_format(table->at("four")), std::nullopt);
  EXPECT_EQ(row_format(table->at("five")), std::nullopt);

  EXPECT_EQ(row_key_variable(ProviderMetadataEntry{.id = "x", .env = {"FIRST_VAR", "X_API_KEY"}}), "FIRST_VAR");
  EXPECT_EQ(row_key_variable(table->at("two-ai")), "TWO_AI_API_KEY");

  for (const char* bad : {R"([{"id": "a", "display_name": "A", "model_count": 1}])",
                          R"([{"id": "a", "display_name": "A", "env": [], "model_count": -1}])", R"({"id": "a"})"})
    EXPECT_FALSE(parse_provider_metadata(bad)) << bad;
}

TEST(ProviderMetadataTable, BuiltInTableListsServicesOfEachProtocolByName) {
  const auto& table = provider_metadata();
  ASSERT_TRUE(table.contains("deepseek"));
  EXPECT_EQ(table.at("deepseek"), (ProviderMetadataEntry{.id = "deepseek",
                                                         .display_name = "DeepSeek",
                                                         .npm = "@ai-sdk/openai-compatible",
                                                         .api = table.at("deepseek").api,
                                                         .doc = table.at("deepseek").doc,
                                                         .env = {"DEEPSEEK_API_KEY"},
                                                         .model_count = 4}));

  for (auto format : {ProviderFormat::OpenAi, ProviderFormat::Anthropic, ProviderFormat::Ollama}) {
    const auto all = get_providers_by_format(format, {});
    ASSERT_FALSE(all.empty()) << to_string(format);
    EXPECT_TRUE(std::ranges::is_sorted(all, {}, &ProviderCatalogEntry::name)) << to_string(format);
    for (const auto& entry : all) {
      const auto& row = table.at(entry.provider_id);
      EXPECT_EQ(row_format(row), format) << entry.provider_id;
      EXPECT_EQ(entry.format, to_string(format));
      EXPECT_EQ(entry.api_url, row.api);
      EXPECT_EQ(entry.env_var, row_key_variable(row));
    }
  }
  const auto openai = get_providers_by_format(ProviderFormat::OpenAi, {"deepseek", "groq"});
  EXPECT_FALSE(std::ranges::any_of(openai, [](const auto& e) { return e.provider_id == "deepseek"; }));
  EXPECT_FALSE(std::ranges::any_of(openai, [](const auto& e) { return e.provider_id == "groq"; }));
  EXPECT_EQ(openai.size() + 2, get_providers_by_format(ProviderFormat::OpenAi, {}).size());
}

TEST(ProviderTemplate, TakesTheServicesModelsFromTheActiveCatalog) {
  CanonicalModelRegistry catalog;
  auto chat = testing::model_record(128000, 8000, std::nullopt);
  chat.name = "DeepSeek Chat";
  chat.tool_call = true;
  testing::add_model(catalog, "deepseek", "deepseek-chat", chat);
  auto reasoner = testing::model_record(64000, std::nullopt, true);
  reasoner.name = "DeepSeek Reasoner";
  reasoner.tool_call = false;
  reasoner.attachment = true;
  reasoner.temperature = true;
  testing::add_model(catalog, "deepseek", "deepseek-reasoner", reasoner);
  testing::add_model(catalog, "other", "deepseek-chat", chat);

  std::optional<ProviderTemplate> deepseek;
  {
    testing::ScopedCatalog scoped(std::move(catalog));
    deepseek = get_provider_template("deepseek");
  }
  ASSERT_TRUE(deepseek);
  EXPECT_EQ(deepseek->provider_id, "deepseek");
  EXPECT_EQ(deepseek->name, "DeepSeek");
  EXPECT_EQ(deepseek->format, "openai");
  EXPECT_EQ(deepseek->api_url, provider_metadata().at("deepseek").api);
  EXPECT_EQ(deepseek->env_var, "DEEPSEEK_API_KEY");
  EXPECT_TRUE(deepseek->supports_streaming);
  auto models = deepseek->models;
  std::ranges::sort(models, {}, &ModelTemplate::id);
  EXPECT_EQ(models, (std::vector<ModelTemplate>{
                        {"deepseek-chat", "DeepSeek Chat", 128000, {.tool_call = true}, false},
                        {"deepseek-reasoner",
                         "DeepSeek Reasoner",
                         64000,
                         {.reasoning = true, .attachment = true, .temperature = true},
                         false},
                    }));

  {
    testing::ScopedCatalog unavailable(base::Error("no catalog"));
    auto without = get_provider_template("deepseek");
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->models.empty());
  }
  // Missing from the table, no "api", no protocol.
  for (const char* id : {"no-such-service", "perplexity", "openrouter", "DeepSeek"})
    EXPECT_FALSE(get_provider_template(id)) << id;
}

}  // namespace
}  // namespace nuvex::canonical
