#include "acp/response_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "fakes/settings_root.hpp"

namespace nuvex::acp::response_builder {
namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;
using provider_types::ThinkingEffortSupport;

std::vector<std::string> ids(const std::vector<ProviderOptionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(ProviderOptions, DefaultFirstThenByIdOnceEachWithAnUnknownCurrentIdAdded) {
  const std::vector<ProviderOptionEntry> registered{
      {"openai", "OpenAI"}, {"anthropic", "Anthropic"}, {"openai", "OpenAI again"}, {"nuvex", "Imposter"}};
  auto with_removed = provider_options_from(registered, std::string("gone-custom"));
  EXPECT_EQ(ids(with_removed), (std::vector<std::string>{"nuvex", "anthropic", "gone-custom", "openai"}));
  EXPECT_EQ(with_removed.front().label, "Nuvex (Default)");
  EXPECT_EQ(with_removed[2].label, "gone-custom");
  EXPECT_EQ(with_removed[3].label, "OpenAI");  // the first of equal ids stays

  EXPECT_EQ(ids(provider_options_from(registered, std::string("nuvex"))),
            (std::vector<std::string>{"nuvex", "anthropic", "openai"}));
  EXPECT_EQ(ids(provider_options_from({}, std::nullopt)), (std::vector<std::string>{"nuvex"}));
}

TEST(ModelState, ACurrentModelTheInventoryLacksComesFirstUnderItsId) {
  inventory::ProviderInventoryEntry entry;
  entry.models = {{"a", "Model A"}, {"b", "Model B"}};
  EXPECT_EQ(build_model_state("b", entry).models, (std::vector<ModelOption>{{"a", "Model A"}, {"b", "Model B"}}));
  EXPECT_EQ(build_model_state("custom", entry).models,
            (std::vector<ModelOption>{{"custom", "custom"}, {"a", "Model A"}, {"b", "Model B"}}));
}

class EffortOption : public fakes::SettingsRootTest {
 protected:
  static std::pair<std::string, std::vector<std::string>> effort(const ModelConfig& config,
                                                                 const ThinkingEffortSupport& support = {}) {
    auto modes = build_mode_state(conversation::NuvexMode::Auto);
    EXPECT_TRUE(modes);
    auto options = build_config_options(*modes, {config.model_name, {}}, config, "p", {}, support);
    EXPECT_EQ(options.size(), 4u);
    const auto& select = std::get<acp_sdk::SessionConfigSelect>(options.back().kind);
    std::vector<std::string> values;
    for (const auto& c : std::get<std::vector<acp_sdk::SessionConfigSelectOption>>(select.options)) {
      values.push_back(c.value);
    }
    return {select.current_value, values};
  }
};

TEST_F(EffortOption, ChoicesAndCurrentValueFollowTheModelAndTheProvider) {
  using Levels = std::vector<std::string>;
  const Levels all{"off", "low", "medium", "high", "max"};
  const Levels three{"low", "high", "max"};
  struct Case {
    ModelConfig config;
    std::string current;
    Levels choices;
  } cases[] = {
      {ModelConfig("llama3"), "off", {"off"}},
      {ModelConfig("claude-x"), "off", all},
      {ModelConfig("claude-x").with_thinking_effort(ThinkingEffort::High), "high", all},
      {ModelConfig("glm-5.3"), "max", three},
      {ModelConfig("glm-5.3").with_thinking_effort(ThinkingEffort::Medium), "high", three},
      {ModelConfig("glm-5.3").with_thinking_effort(ThinkingEffort::Off), "low", three},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effort(c.config), std::pair(c.current, c.choices)) << c.config.model_name;
  }
  EXPECT_EQ(effort(ModelConfig("claude-x"), {ThinkingEffortSupport::NoEffortControl{}}),
            std::pair(std::string("off"), Levels{"off"}));
  EXPECT_EQ(effort(ModelConfig("claude-x"), {ThinkingEffortSupport::AgentOptions{}}),
            std::pair(std::string(), Levels{}));
  provider_types::ThinkingEffortCapability capability{"effort", {{"quick", "Quick"}, {"deep", "Deep"}}, "deep"};
  EXPECT_EQ(effort(ModelConfig("x"), {ThinkingEffortSupport::AgentOptions{capability}}),
            std::pair(std::string("deep"), Levels{"quick", "deep"}));
}

TEST(SessionRecords, InfoAndMetaWriteTheirTimesAndLeaveAbsentValuesOut) {
  session::Session s;
  s.id = "20260101_1";
  s.working_dir = "/w";
  s.created_at = session::TimePoint(std::chrono::seconds(1'767'225'600)) + std::chrono::milliseconds(250);
  s.updated_at = session::TimePoint(std::chrono::seconds(1'767'225'601));
  s.session_type = session::SessionType::Acp;
  auto info = build_session_info(s);
  EXPECT_FALSE(info.title);
  EXPECT_EQ(info.updated_at, "2026-01-01T00:00:01+00:00");
  EXPECT_EQ(*info.meta, (Json{{"messageCount", 0},
                              {"createdAt", "2026-01-01T00:00:00.250Z"},
                              {"userSetName", false},
                              {"sessionType", "acp"},
                              {"hasRecipe", false}}));

  s.name = "Named";
  s.provider_name = "openai";
  s.model_config = ModelConfig("gpt-4o");
  EXPECT_EQ(build_session_info(s).title, "Named");
  EXPECT_EQ(session_meta(s)["modelId"], "gpt-4o");
  EXPECT_EQ(session_response_meta(s, {{"dev", false, "boom"}, {"ok", true, std::nullopt}}),
            (Json{{"extensionResults",
                   {{{"name", "dev"}, {"success", false}, {"error", "boom"}}, {{"name", "ok"}, {"success", true}}}},
                  {"workingDir", "/w"}}));
}

TEST(SessionRecords, SetupConfigHasNoOptionsWithoutProviderModelOrInventoryEntry) {
  session::Session s;
  s.provider_name = "openai";
  auto setup = build_session_setup_config(nullptr, s, {});
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->modes.available_modes.size(), 4u);
  EXPECT_FALSE(setup->config_options);
}

TEST(SlashCommands, AnEntryKeepsItsHintAndSourcePath) {
  slash_commands::SlashCommandEntry entry{"deploy", "Deploys", "/r/deploy.yaml", "target",
                                          slash_commands::SlashCommandType::Recipe};
  auto command = slash_command_to_available_command(entry);
  EXPECT_EQ(command.input->hint, "target");
  EXPECT_EQ(*command.meta, (Json{{"commandType", "Recipe"}, {"sourcePath", "/r/deploy.yaml"}}));
}

}  // namespace
}  // namespace nuvex::acp::response_builder
