// The tools and system prompt of one model call, built over a real session
// store and in-process extensions.

#include "core/turn/turn_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/toolshim/tool_text.hpp"
#include "core/turn/reply_parts/provider_tools.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::turn {
namespace {

using base::Json;
using config::ExtensionConfig;
using conversation::NuvexMode;
using fakes::FakeMcpClient;
using provider_types::ModelConfig;

// Shows what the builder was given instead of the built-in prose.
constexpr const char* kContextTemplate =
    "{% for e in extensions %}{{ e.name }}={{ e.instructions }}/{{ e.has_resources }};{% endfor %}"
    "|{{ nuvex_mode }}|code={{ code_execution_mode }}|subagents={{ enable_subagents }}"
    "|listed={{ include_extensions }}";

mcp::Tool visible_to(std::string name, Json audiences) {
  mcp::Tool t = FakeMcpClient::tool(std::move(name));
  t.meta = Json{{"ui", {{"visibility", std::move(audiences)}}}};
  return t;
}

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

class RecordingAnnotations : public ToolAnnotationSink {
 public:
  void apply_tool_annotations(const std::vector<mcp::Tool>& tools) override { calls.push_back(names(tools)); }
  std::vector<std::vector<std::string>> calls;
};

const Json kFinalOutputSchema = Json{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};

class TurnPreparationTest : public fakes::SettingsRootTest {
 protected:
  TurnPreparationTest()
      : SettingsRootTest({"NUVEX_MODE", "CONTEXT_FILE_NAMES", "NUVEX_DEFAULT_EXTENSION_TIMEOUT", "NUVEX_WORKING_DIR"}) {
    auto created = session::SessionManager::create(data.path());
    if (!created) throw std::runtime_error(created.error().full_message());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    extensions = extension_manager::ExtensionManager::create({.sessions = sessions});
    auto s = sessions->create_session(work.path(), "test", session::SessionType::User, NuvexMode::Auto, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    session = std::move(*s);
    prompt->override_system_prompt(kContextTemplate);
    provider->set(std::make_shared<fakes::ScriptedProvider>());
  }

  std::shared_ptr<FakeMcpClient> add(std::string name, std::vector<mcp::Tool> tools,
                                     std::optional<std::string> instructions = std::nullopt, bool resources = false) {
    auto client = std::make_shared<FakeMcpClient>();
    client->pages = {std::move(tools)};
    if (instructions || resources) {
      client->info = mcp::PeerInfo{};
      client->info->instructions = std::move(instructions);
      if (resources) client->info->capabilities = Json{{"resources", Json::object()}};
    }
    extensions->add_client(ExtensionConfig::Stdio{.name = std::move(name)}, client);
    return client;
  }

  void set_final_output() {
    auto tool = FinalOutputTool::try_new(kFinalOutputSchema);
    ASSERT_TRUE(tool) << tool.error().message();
    final_output->install(std::move(*tool), [](const FinalOutputTool&) {});
  }

  TurnPreparation preparation() {
    return TurnPreparation({.extensions = extensions,
                            .prompt = prompt,
                            .final_output = final_output,
                            .mode = mode,
                            .provider = provider,
                            .model_config = [this](const session::Session&) { return model_config; },
                            .annotations = annotations});
  }

  base::Result<PreparedTurn> prepare() { return preparation().prepare_tools_and_prompt(session); }

  fakes::TempDir data{"nuvex-turn-prep-data"};
  fakes::TempDir work{"nuvex-turn-prep-work"};
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<extension_manager::ExtensionManager> extensions;
  session::Session session;

  std::shared_ptr<AgentPromptState> prompt = std::make_shared<AgentPromptState>();
  std::shared_ptr<FinalOutputSlot> final_output = std::make_shared<FinalOutputSlot>();
  std::shared_ptr<ModeSlot> mode = std::make_shared<ModeSlot>();
  std::shared_ptr<providers::ProviderSlot> provider = std::make_shared<providers::ProviderSlot>();
  std::shared_ptr<RecordingAnnotations> annotations = std::make_shared<RecordingAnnotations>();
  base::Result<ModelConfig> model_config = ModelConfig("test-model");
};

TEST_F(TurnPreparationTest, ToolsAreTheVisibleOnesSortedByNameBytesWithTheFinalOutputToolAmongThem) {
  add("zeta", {FakeMcpClient::tool("run")});
  add("alpha", {FakeMcpClient::tool("b"), visible_to("app_only", Json::array({"app"})), FakeMcpClient::tool("B"),
                visible_to("model_only", Json::array({"model"}))});
  set_final_output();

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(names(prepared->tools), (std::vector<std::string>{"alpha__B", "alpha__b", "alpha__model_only",
                                                              "recipe__final_output", "zeta__run"}));
  EXPECT_TRUE(prepared->toolshim_tools.empty());
  EXPECT_EQ(prepared->model_config, ModelConfig("test-model"));
  EXPECT_EQ(prepared->session.id, session.id);
  ASSERT_TRUE(prepared->lease);
  EXPECT_EQ(prepared->lease->session_id, session.id);
  EXPECT_EQ(prepared->lease->working_dir, work.path());
}

TEST_F(TurnPreparationTest, AHiddenToolStillCollidesWithTheFinalOutputTool) {
  add("Recipe", {visible_to("final_output", Json::array({"app"})), FakeMcpClient::tool("other")});

  // Without a final-output tool the hidden one is merely left out.
  auto without = prepare();
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(names(without->tools), std::vector<std::string>{"recipe__other"});

  set_final_output();
  auto with = prepare();
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().message(), "multiple tools registered 'recipe__final_output'");

  final_output = std::make_shared<FinalOutputSlot>();
  EXPECT_TRUE(prepare());
}

TEST_F(TurnPreparationTest, PromptCarriesExtensionInstructionsHintsAndMode) {
  add("Beta", {FakeMcpClient::tool("t")}, "Files live in {{WORKING_DIR}}.", true);
  add("alpha", {}, std::nullopt);
  fakes::write_file(work.path() / "AGENTS.md", "Indent with tabs.");
  prompt->extend_system_prompt("recipe", "Stay brief.");
  mode->set(NuvexMode::Approve);

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::string dir = work.path().string();
  const std::string head = "alpha=/False;beta=Files live in " + dir +
                           "./True;|approve|code=False|subagents=False|listed=True"
                           "\n\n# Additional Instructions:\n\nStay brief.\n\n";
  EXPECT_TRUE(prepared->system_prompt.starts_with(head)) << prepared->system_prompt;
  EXPECT_NE(prepared->system_prompt.find("Indent with tabs.", head.size()), std::string::npos)
      << prepared->system_prompt;
}

TEST_F(TurnPreparationTest, ToolShimMovesEveryVisibleToolIntoThePrompt) {
  add("ext", {FakeMcpClient::tool("z", Json{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}),
              visible_to("hidden", Json::array({"app"})), FakeMcpClient::tool("a")});

  auto plain = prepare();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->system_prompt, "ext=/False;|auto|code=False|subagents=False|listed=True");

  model_config->toolshim = true;
  auto shim = prepare();
  ASSERT_TRUE(shim) << shim.error().message();
  EXPECT_TRUE(shim->tools.empty());
  EXPECT_EQ(names(shim->toolshim_tools), (std::vector<std::string>{"ext__a", "ext__z"}));
  EXPECT_EQ(shim->toolshim_tools, plain->tools);
  EXPECT_EQ(shim->system_prompt, plain->system_prompt + "\n\n" + toolshim::format_tool_info(shim->toolshim_tools) +
                                     "\n\n" + std::string(reply_parts::TOOLSHIM_INSTRUCTIONS));
  EXPECT_TRUE(shim->model_config.toolshim);
}

TEST(PrepareToolsForProvider, InstructionTextIsExact) {
  const std::string expected =
      "\n\nBreak down your task into smaller steps and do one step and tool call at a time. Do not try to use "
      "multiple tools at once. If you want to use a tool, tell the user what tool to use by specifying the tool in "
      "this JSON format\n{\n  \"name\": \"tool_name\",\n  \"arguments\": {\n    \"parameter1\": \"value1\",\n"
      "    \"parameter2\": \"value2\"\n }\n}. After you get the tool result back, consider the result and then "
      "proceed to do the next step and tool call if required.";
  ASSERT_EQ(expected.size(), 448u);

  ModelConfig config("m");
  config.toolshim = true;
  auto split = reply_parts::prepare_tools_for_provider({}, "P", config);
  EXPECT_EQ(split.system_prompt, "P\n\n" + expected);
  EXPECT_TRUE(split.provider_tools.empty());
  EXPECT_TRUE(split.toolshim_tools.empty());

  config.toolshim = false;
  auto off = reply_parts::prepare_tools_for_provider({FakeMcpClient::tool("x")}, "P", config);
  EXPECT_EQ(off.system_prompt, "P");
  EXPECT_EQ(names(off.provider_tools), std::vector<std::string>{"x"});
  EXPECT_TRUE(off.toolshim_tools.empty());
}

TEST_F(TurnPreparationTest, OnlySmartApproveAnnotatesAndOnlyWithModelVisibleTools) {
  add("ext", {FakeMcpClient::tool("write"), visible_to("app_only", Json::array({"app"})), FakeMcpClient::tool("read")});

  std::optional<std::vector<mcp::Tool>> auto_tools;
  std::string auto_prompt;
  for (NuvexMode m : {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::Chat, NuvexMode::SmartApprove}) {
    SCOPED_TRACE(std::string(conversation::to_string(m)));
    annotations->calls.clear();
    mode->set(m);
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().message();
    if (!auto_tools) {
      auto_tools = prepared->tools;
      auto_prompt = prepared->system_prompt;
    }
    EXPECT_EQ(prepared->tools, *auto_tools);
    if (m == NuvexMode::SmartApprove) {
      EXPECT_EQ(annotations->calls, (std::vector<std::vector<std::string>>{{"ext__read", "ext__write"}}));
    } else {
      EXPECT_TRUE(annotations->calls.empty());
    }
    if (m == NuvexMode::Chat) {
      EXPECT_EQ(prepared->system_prompt,
                "ext=/False;|chat|code=False|subagents=False|listed=True\n\n# Additional Instructions:\n\n" +
                    std::string(agents::CHAT_MODE_NOTICE));
    }
  }
}

TEST_F(TurnPreparationTest, ModelConfigurationFailuresEndThePreparationUnchanged) {
  model_config = base::fail("no model configured for session");
  auto unresolved = prepare();
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "no model configured for session");

  model_config = ModelConfig("test-model");
  provider->set(nullptr);
  auto no_provider = prepare();
  ASSERT_FALSE(no_provider);
  EXPECT_EQ(no_provider.error().message(), "Provider not set");
}

TEST_F(TurnPreparationTest, AProviderTheRegistryDoesNotKnowKeepsTheSessionConfiguration) {
  ModelConfig config("test-model");
  config.temperature = 0.25f;
  model_config = ModelConfig(config);
  provider->set(std::make_shared<fakes::ScriptedProvider>("no-such-provider"));
  auto effective = effective_model_config_for_session(
      session, [&](const session::Session&) { return model_config; }, *provider);
  ASSERT_TRUE(effective) << effective.error().message();
  EXPECT_EQ(*effective, config);
}

TEST_F(TurnPreparationTest, AProviderThatForcesTheToolShimTurnsItOnForTheCall) {
  fakes::write_file(providers::declarative::custom_providers_dir() / "shimmed.json",
                    R"({"name": "shimmed", "engine": "openai", "display_name": "Shimmed",
                        "base_url": "http://127.0.0.1:9/v1", "api_key_env": "", "requires_auth": false,
                        "toolshim": true, "models": [{"name": "m1"}]})");
  ASSERT_TRUE(providers::init::refresh_custom_providers());
  add("ext", {FakeMcpClient::tool("a")});
  model_config = ModelConfig("m1");
  provider->set(std::make_shared<fakes::ScriptedProvider>("shimmed"));

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(prepared->model_config.toolshim);
  EXPECT_EQ(prepared->model_config.model_name, "m1");
  EXPECT_TRUE(prepared->tools.empty());
  EXPECT_EQ(names(prepared->toolshim_tools), std::vector<std::string>{"ext__a"});
  EXPECT_TRUE(prepared->system_prompt.ends_with(reply_parts::TOOLSHIM_INSTRUCTIONS));

  std::filesystem::remove(providers::declarative::custom_providers_dir() / "shimmed.json");
  ASSERT_TRUE(providers::init::refresh_custom_providers());
}

TEST_F(TurnPreparationTest, ListToolsIsTheCatalogAsIs) {
  add("zeta", {FakeMcpClient::tool("run")});
  add("My Server", {FakeMcpClient::tool("b"), visible_to("app_only", Json::array({"app"})), FakeMcpClient::tool("a")});
  set_final_output();
  auto prep = preparation();

  EXPECT_EQ(names(prep.list_tools(session.id)),
            (std::vector<std::string>{"myserver__b", "myserver__app_only", "myserver__a", "zeta__run",
                                      "recipe__final_output"}));
  EXPECT_EQ(names(prep.list_tools(session.id, "My Server")),
            (std::vector<std::string>{"myserver__b", "myserver__app_only", "myserver__a"}));
  EXPECT_TRUE(prep.list_tools(session.id, "nothing").empty());
  // The shared records are the same ones, filtered alike.
  for (const auto& extension : {std::optional<std::string_view>(), std::optional<std::string_view>("My Server"),
                                std::optional<std::string_view>("nothing")}) {
    std::vector<mcp::Tool> shared;
    for (const auto& tool : prep.list_shared_tools(session.id, extension)) shared.push_back(*tool);
    EXPECT_EQ(shared, prep.list_tools(session.id, extension)) << extension.value_or("(all)");
  }

  // No uniqueness test here: the colliding names are both listed.
  add("Recipe", {FakeMcpClient::tool("final_output")});
  auto all = names(prep.list_tools(session.id));
  EXPECT_EQ(std::ranges::count(all, "recipe__final_output"), 2);
}

}  // namespace
}  // namespace nuvex::turn
