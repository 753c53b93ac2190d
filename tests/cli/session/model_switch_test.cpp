#include "cli/session/model_switch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/context_limit/context_limit.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/create.hpp"
#include "slash_fixture.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using provider_types::ModelConfig;
using provider_types::ThinkingEffort;
using testing::ScopedEnv;

// The session runs on "openai" at a loopback server; two OpenAI-compatible
// providers of the user's own stand beside it, one that also serves gpt-4o,
// and one whose key is missing.
class ModelSwitch : public SlashTest {
 protected:
  ModelSwitch() {
    write_provider("custom_small", "CUSTOM_SMALL_API_KEY", {{"small-model", 1000}, {"other-model", 1000}});
    write_provider("custom_wide", "CUSTOM_WIDE_API_KEY", {{"wide-default", 400000}, {"gpt-4o", 400000}});
    write_provider("custom_locked", "CUSTOM_LOCKED_API_KEY", {{"locked-model", 1000}});
    auto openai = providers::init::create("openai", {});
    if (!openai) throw std::runtime_error(openai.error().full_message());
    ModelConfig config("gpt-4o");
    config.temperature = 0.25f;
    config.toolshim = true;
    config = std::move(config).with_toolshim_model("shim-model");
    auto installed = agent->update_provider(*openai, config, session.id);
    if (!installed) throw std::runtime_error(installed.error().full_message());
    auto limit = context_limit::get_context_limit(**openai, "gpt-4o", {});
    if (!limit) throw std::runtime_error(limit.error().display());
    openai_limit = *limit;
  }

  void write_provider(const std::string& id, const std::string& key_env,
                      std::vector<std::pair<std::string, int>> models) {
    base::Json list = base::Json::array();
    for (const auto& [name, limit] : models) list.push_back({{"name", name}, {"context_limit", limit}});
    const base::Json definition = {{"name", id},
                                   {"engine", "openai"},
                                   {"display_name", id},
                                   {"api_key_env", key_env},
                                   {"base_url", server.origin() + "/v1/chat/completions"},
                                   {"models", list}};
    const auto dir = providers::declarative::custom_providers_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (id + ".json")) << definition.dump(2);
  }

  Printed switch_to(std::optional<std::string> target, std::optional<std::string> model) {
    return handle(input::SwitchModel{std::move(target), std::move(model)});
  }

  std::string provider_name() { return (*agent->get_provider())->get_name(); }
  ModelConfig model_config() { return *agent->model_config_for_session(session.id); }

  fakes::RecordingServer server{
      [](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) { res.status = 404; }};
  ScopedEnv host{"OPENAI_HOST", server.origin().c_str()};
  ScopedEnv key{"OPENAI_API_KEY", "sk-loopback"};
  ScopedEnv small_key{"CUSTOM_SMALL_API_KEY", "sk-small"};
  ScopedEnv wide_key{"CUSTOM_WIDE_API_KEY", "sk-wide"};
  ScopedEnv locked_key{"CUSTOM_LOCKED_API_KEY", nullptr};
  std::size_t openai_limit = 0;
};

TEST_F(ModelSwitch, WithoutArgumentsItShowsTheCurrentModel) {
  EXPECT_EQ(switch_to(std::nullopt, std::nullopt).out,
            "\nmode: Current session model: 'gpt-4o' (provider 'openai')\nTip: use '/model <name>' to switch model, "
            "or '/model --provider <name> [model]' to switch provider.\n");
}

TEST_F(ModelSwitch, RefusalsArePrintedAndChangeNothing) {
  const struct {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::string shown;
  } cases[] = {
      {"  ", std::nullopt, "Provider name is required after '--provider'."},
      // An unknown provider is reported before the extra words.
      {"nosuch", "a b", "Unknown provider 'nosuch'. Use tab-completion to see available providers."},
      {std::nullopt, "gpt-4.1 extra", "Unexpected arguments after model name."},
      {"pi-acp", std::nullopt, "Session model switching is not supported for ACP providers in the CLI."},
      {std::nullopt, "gpt-4o", "Session already using model 'gpt-4o' for provider 'openai'"},
      {"custom_locked", std::nullopt, "Cannot switch to provider 'custom_locked': "},
  };
  for (const auto& c : cases) {
    const auto shown = switch_to(c.provider, c.model);
    EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
    EXPECT_EQ(provider_name(), "openai");
    EXPECT_EQ(model_config().model_name, "gpt-4o");
    EXPECT_EQ(stored(session.id).provider_name, "openai");
  }
  const auto locked = switch_to("custom_locked", std::nullopt).out;
  EXPECT_NE(locked.find("\nSet credentials via `nuvex configure` or the appropriate environment variable.\nSession "
                        "continues with current provider 'openai'."),
            std::string::npos)
      << locked;
}

TEST_F(ModelSwitch, AnotherModelOfTheSameProviderKeepsTheSamplingAndShimSettings) {
  const auto shown = switch_to(std::nullopt, " gpt-4.1 ");
  EXPECT_NE(shown.out.find("Session model switched from 'gpt-4o' to 'gpt-4.1' for provider 'openai'"),
            std::string::npos)
      << shown.out;
  const auto record = stored(session.id);
  ASSERT_TRUE(record.model_config);
  EXPECT_EQ(record.model_config->model_name, "gpt-4.1");
  EXPECT_EQ(record.model_config->temperature, 0.25f);
  EXPECT_TRUE(record.model_config->toolshim);
  EXPECT_EQ(record.model_config->toolshim_model, "shim-model");
  EXPECT_EQ(record.provider_name, "openai");
  EXPECT_EQ(model_config().model_name, "gpt-4.1");
}

TEST_F(ModelSwitch, TheSameModelWithAnotherThinkingEffortStillSwitches) {
  ASSERT_TRUE(agent->update_provider(*agent->get_provider(),
                                     ModelConfig("gpt-4o").with_thinking_effort(ThinkingEffort::Low), session.id));
  const auto shown = switch_to(std::nullopt, "gpt-4o");
  EXPECT_NE(shown.out.find("Session model switched from 'gpt-4o' to 'gpt-4o' for provider 'openai'"), std::string::npos)
      << shown.out;
  EXPECT_NE(model_config().thinking_effort(), ThinkingEffort::Low);
}

TEST_F(ModelSwitch, AnotherProviderTakesItsDefaultUnlessItKnowsTheCurrentModel) {
  const auto to_small = switch_to("custom_small", std::nullopt);
  EXPECT_NE(to_small.out.find("Session switched from provider 'openai' / model 'gpt-4o' to provider 'custom_small' "
                              "/ model 'small-model'"),
            std::string::npos)
      << to_small.out;
  // Advice only: the switch went on.
  EXPECT_NE(to_small.err.find(fmt::format("Warning: 'small-model' has a smaller context window (1000 tokens) than "
                                          "the current session ({} tokens). You may need to use /compact.",
                                          openai_limit)),
            std::string::npos)
      << to_small.err;
  EXPECT_EQ(provider_name(), "custom_small");
  EXPECT_EQ(stored(session.id).provider_name, "custom_small");
  EXPECT_EQ(model_config().model_name, "small-model");

  ASSERT_TRUE(agent->update_provider(*providers::init::create("openai", {}), ModelConfig("gpt-4o"), session.id));
  const auto to_wide = switch_to("custom_wide", std::nullopt);
  EXPECT_NE(to_wide.out.find("to provider 'custom_wide' / model 'gpt-4o'"), std::string::npos) << to_wide.out;
  EXPECT_EQ(to_wide.err.find("Warning"), std::string::npos) << to_wide.err;
  EXPECT_EQ(model_config().model_name, "gpt-4o");
}

TEST(ModelSwitchRules, AcpNamesAndTheModelAfterAProviderSwitch) {
  const std::pair<std::string_view, bool> names[] = {
      {"pi-acp", true}, {"-acp", false}, {"x-acp", true}, {"acp-tool", false}, {"my-acp-thing", false}};
  for (const auto& [name, acp] : names) EXPECT_EQ(is_acp_provider_name(name), acp) << name;

  auto metadata = provider_types::ProviderMetadata::with_models("p", "P", "", "default-model",
                                                                {{.name = "default-model"}, {.name = "known"}}, "", {});
  EXPECT_EQ(model_for_provider_switch(metadata, "known"), "known");
  EXPECT_EQ(model_for_provider_switch(metadata, "unknown"), "default-model");
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
