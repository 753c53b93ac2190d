// Sessions started from recipes: "session/new" naming a stored recipe or a
// deep link, the client asked for the values, and load re-applying the
// stored recipe as stored; driven by a scripted client on a temp settings
// root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "acp_sdk/client_side.hpp"
#include "core/recipe/manifest.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe_deeplink/recipe_deeplink.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ScopedEnv;

constexpr std::string_view kGreeter =
    "title: Greeter\ndescription: d\ninstructions: Greet {{ who }} warmly.\nparameters:\n"
    "  - key: who\n    input_type: string\n    requirement: required\n    description: whom to greet\n";

class SessionRecipeTest : public fakes::SettingsRootTest {
 protected:
  SessionRecipeTest() : fakes::SettingsRootTest({"NUVEX_RECIPE_PATH"}), saved_cwd_(fs::current_path()) {
    fs::current_path(root());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    EXPECT_TRUE(agent) << agent.error().full_message();
    agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(agent_));
  }
  ~SessionRecipeTest() override {
    client_.reset();
    fs::current_path(saved_cwd_);
  }

  void initialize(bool parameter_requests) {
    Json nuvex = {{"recipeParameterRequests", parameter_requests}};
    auto init = acp_sdk::read_params<acp_sdk::InitializeRequest>(
        Json{{"protocolVersion", 1}, {"clientCapabilities", {{"_meta", {{"nuvex", nuvex}}}}}});
    ASSERT_TRUE(init);
    ASSERT_TRUE((*client_)->initialize(*init));
  }

  // A stored recipe with its id.
  std::string store_recipe(std::string_view name, std::string_view text) {
    const fs::path dir = config::Paths::config_dir() / "recipes";
    fs::create_directories(dir);
    const fs::path file = fs::canonical(dir) / name;
    std::ofstream(file) << text;
    return recipe::short_id_from_path(file.native());
  }

  acp_sdk::NewSessionRequest new_request(Json meta) {
    acp_sdk::NewSessionRequest r;
    r.cwd = root().string();
    r.meta = std::move(meta);
    return r;
  }

  std::size_t stored_rows() {
    auto all = agent_->context().session_manager->list_sessions_by_types(
        std::vector<session::SessionType>{session::SessionType::Acp}, {});
    EXPECT_TRUE(all) << all.error().full_message();
    return all ? all->size() : 0;
  }

  std::optional<std::string> recipe_section(const std::string& session_id) {
    auto agent = agent_->sessions().get_session_agent(session_id);
    EXPECT_TRUE(agent);
    if (!agent) return std::nullopt;
    return (*agent)->prompt()->with_manager([](agents::PromptManager& m) -> std::optional<std::string> {
      const std::string* text = m.extra_sections().find("recipe");
      return text ? std::optional<std::string>(*text) : std::nullopt;
    });
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv host_{"OPENAI_HOST", "http://127.0.0.1:9"};
  fs::path saved_cwd_;
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
};

template <class T>
Json error_of(const acp_sdk::CallResult<T>& result) {
  if (result) return Json::object();
  return jsonrpc::to_json(result.error().remote);
}

TEST_F(SessionRecipeTest, AStoredRecipeNamesTheSessionAndExtendsItsAgentsPrompt) {
  initialize(false);
  const std::string id = store_recipe("tidy.yaml", "title: Tidy Up\ndescription: d\ninstructions: Keep it short.\n");
  auto created = (*client_)->new_session(new_request(Json{{"recipeId", id}, {"sessionTitle", "ignored"}}));
  ASSERT_TRUE(created) << error_of(created).dump();

  auto row = agent_->context().session_manager->get_session(created->session_id, false, {});
  ASSERT_TRUE(row) << row.error().full_message();
  EXPECT_EQ(row->name, "Tidy Up");
  EXPECT_FALSE(row->user_set_name);
  ASSERT_TRUE(row->recipe);
  EXPECT_EQ((*row->recipe)["instructions"], "Keep it short.");
  EXPECT_FALSE(row->user_recipe_values);
  EXPECT_EQ(recipe_section(created->session_id), "Keep it short.");
}

TEST_F(SessionRecipeTest, RefusedRecipesLeaveNoRow) {
  initialize(false);
  const std::string greeter = store_recipe("greeter.yaml", kGreeter);
  struct Case {
    Json meta;
    Json data;
  };
  const std::vector<Case> cases = {
      {Json{{"recipeId", greeter}},
       "recipe requires parameters but the client does not support recipeParameterRequests"},
      {Json{{"recipeId", "0000000000000000"}}, "recipe not found: 0000000000000000"},
      {Json{{"recipeDeeplink", "%%%"}, {"recipeId", 5}}, "recipeDeeplink: Failed to decode recipe deeplink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta.dump());
    const Json error = error_of((*client_)->new_session(new_request(c.meta)));
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["data"], c.data);
  }
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(SessionRecipeTest, TheClientIsAskedForValuesAndMayCancel) {
  initialize(true);
  const std::string greeter = store_recipe("greeter.yaml", kGreeter);
  Json asked;
  client_->script().answer_with(std::string(protocol_types::kRequestRecipeParamsMethod), [&](const Json& params) {
    asked = params;
    return fakes::ScriptedAcpClient::Outcome(Json{{"action", "cancel"}, {"values", Json::object()}});
  });
  const Json cancelled =
      error_of((*client_)->new_session(new_request(Json{{"recipeId", greeter}, {"recipeParameterScopeId", "s1"}})));
  EXPECT_EQ(cancelled,
            (Json{{"code", -32602}, {"message", "Invalid params"}, {"data", {{"reason", "recipe_params_cancelled"}}}}));
  EXPECT_EQ(asked["parameterScopeId"], "s1");
  EXPECT_EQ(asked["parameters"][0]["key"], "who");
  EXPECT_EQ(stored_rows(), 0u);

  client_->script().answer(std::string(protocol_types::kRequestRecipeParamsMethod),
                           Json{{"action", "submit"}, {"values", {{"who", "Ada"}}}});
  auto created = (*client_)->new_session(new_request(Json{{"recipeId", greeter}}));
  ASSERT_TRUE(created) << error_of(created).dump();
  auto row = agent_->context().session_manager->get_session(created->session_id, false, {});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_recipe_values, (std::map<std::string, std::string>{{"who", "Ada"}}));
  EXPECT_EQ(recipe_section(created->session_id), "Greet Ada warmly.");
}

TEST_F(SessionRecipeTest, ADeepLinkWithAResponseSchemaGivesTheAgentTheFinalOutputTool) {
  initialize(false);
  auto parsed = recipe::Recipe::from_content(
      "title: Report\ndescription: d\nprompt: Report.\nresponse:\n  json_schema:\n    type: object\n"
      "    properties:\n      ok:\n        type: boolean\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto link = recipe_deeplink::encode(*parsed);
  ASSERT_TRUE(link);
  auto created = (*client_)->new_session(new_request(Json{{"recipeDeeplink", *link}}));
  ASSERT_TRUE(created) << error_of(created).dump();
  auto agent = agent_->sessions().get_session_agent(created->session_id);
  ASSERT_TRUE(agent);
  EXPECT_TRUE((*agent)->final_output()->has_tool());
  EXPECT_EQ(recipe_section(created->session_id), std::nullopt);  // no instructions
}

TEST_F(SessionRecipeTest, LoadingAppliesTheStoredRecipeAsStored) {
  // A stored recipe is the one rendered when the session began: template
  // syntax left in it came from a value, and stays text.
  auto rendered = recipe::Recipe::from_content(
      "title: Greeter\ndescription: d\ninstructions: 'Greet {{ who }} {% if true %}IF{% endif %} warmly.'\n"
      "response:\n  json_schema:\n    type: object\n");
  ASSERT_TRUE(rendered) << rendered.error().message();
  struct Case {
    session::SessionType type;
    std::optional<std::map<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {session::SessionType::Acp, std::map<std::string, std::string>{{"who", "Bo"}}},
      {session::SessionType::Acp, std::nullopt},
      {session::SessionType::Scheduled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values ? "with values" : "without values");
    auto stored =
        agent_->context().session_manager->create_session(root(), "stored", c.type, conversation::NuvexMode::Auto, {});
    ASSERT_TRUE(stored);
    auto update = agent_->context().session_manager->update(stored->id).recipe(to_json(*rendered));
    if (c.values) update = std::move(update).user_recipe_values(c.values);
    ASSERT_TRUE(std::move(update).apply({}));
    auto session = agent_->context().session_manager->get_session(stored->id, false, {});
    ASSERT_TRUE(session);

    auto agent = agents::Agent::with_config({});
    auto applied = apply_session_recipe(agent, *session);
    ASSERT_TRUE(applied) << base::to_compact(jsonrpc::to_json(applied.error()));
    const auto section = agent->prompt()->with_manager([](agents::PromptManager& m) -> std::optional<std::string> {
      const std::string* text = m.extra_sections().find("recipe");
      return text ? std::optional<std::string>(*text) : std::nullopt;
    });
    EXPECT_EQ(section, "Greet {{ who }} {% if true %}IF{% endif %} warmly.");
    EXPECT_TRUE(agent->final_output()->has_tool());
  }
}

TEST_F(SessionRecipeTest, ARecipeWithNeitherInstructionsNorResponseAppliesNothing) {
  auto plain = recipe::Recipe::from_content("title: P\ndescription: d\nprompt: go\n");
  ASSERT_TRUE(plain);
  auto agent = agents::Agent::with_config({});
  ASSERT_TRUE(apply_recipe(agent, *plain));
  EXPECT_FALSE(agent->final_output()->has_tool());
  EXPECT_TRUE(agent->prompt()->with_manager([](agents::PromptManager& m) { return m.extra_sections().empty(); }));

  auto rendered = render_recipe(*recipe::Recipe::from_content(kGreeter), root(), {});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(*rendered, std::nullopt);
}

}  // namespace
}  // namespace nuvex::acp
