// A session's project over a served connection: in the system prompt the
// model receives (set when the session is created or later, read afresh at
// each turn, on both turn loops), and among the agents a prompt can mention.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "base/json.hpp"
#include "core/sources/projects.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;

class SessionProject : public fakes::SettingsRootTest {
 protected:
  void SetUp() override { turn::machine::register_state_machine_engine(); }
  void TearDown() override {
    client_.reset();
    acp_agent_.reset();
    server_.reset();
    turn::seam::register_engine(nullptr);
  }

  void serve(std::optional<std::string> project_id) {
    model_ = std::make_unique<fakes::ScriptedOpenAiServer>(
        std::vector<OpenAiReply>{OpenAiReply::text("one"), OpenAiReply::text("two"), OpenAiReply::text("three")});
    host_.emplace("OPENAI_HOST", model_->origin().c_str());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    acp_agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(*agent));
    acp_sdk::NewSessionRequest request;
    request.cwd = root().string();
    if (project_id) request.meta = Json{{"projectId", *project_id}};
    auto created = (*client_)->new_session(request);
    ASSERT_TRUE(created);
    session_id_ = created->session_id;
  }

  // The system prompt of the model call the prompt caused.
  std::string prompt_and_read_system(std::string text) {
    acp_sdk::PromptRequest request;
    request.session_id = session_id_;
    acp_sdk::TextContent block;
    block.text = std::move(text);
    request.prompt.push_back(std::move(block));
    EXPECT_TRUE((*client_)->prompt(request));
    auto calls = model_->calls();
    if (calls.empty()) return "";
    return Json::parse(calls.back().body)["messages"][0]["content"].get<std::string>();
  }

  static void write_project(std::string_view slug, std::string_view text) {
    const auto path = sources::project_file_path(slug);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
  std::optional<ScopedEnv> host_;
  std::unique_ptr<fakes::ScriptedOpenAiServer> model_;
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> acp_agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::string session_id_;
};

TEST_F(SessionProject, TheProjectShowsInEveryTurnsSystemPromptOnBothLoops) {
  write_project("web", "---\nname: Web Shop\ndescription: The shop front\n---\nUse pnpm, never npm.");
  write_project("docs", "Docs only.");
  const std::string web_section = "# Project: web\n\nThe shop front\n\nUse pnpm, never npm.";
  for (const char* machine : {"0", "1"}) {
    SCOPED_TRACE(machine);
    ScopedEnv loop("NUVEX_STATE_MACHINE", machine);
    serve("web");
    std::string system = prompt_and_read_system("hi");
    EXPECT_NE(system.find(web_section), std::string::npos) << system;

    // A change of project, or of the file, is seen at the next turn.
    auto moved = (*client_)->request("_nuvex/unstable/session/project/update",
                                     Json{{"sessionId", session_id_}, {"projectId", "docs"}});
    ASSERT_TRUE(moved);
    system = prompt_and_read_system("again");
    EXPECT_NE(system.find("# Project: docs\n\nDocs only."), std::string::npos) << system;
    EXPECT_EQ(system.find("# Project: web"), std::string::npos) << system;

    // A project that went away only leaves its section out.
    std::filesystem::remove(sources::project_file_path("docs"));
    system = prompt_and_read_system("third");
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(system.find("# Project: "), std::string::npos) << system;
    write_project("docs", "Docs only.");
    TearDown();
    SetUp();
  }
}

TEST_F(SessionProject, ALinkedProjectFileNeverReachesThePrompt) {
  const auto outside = root() / "secret.md";
  std::ofstream(outside) << "outside text";
  std::filesystem::create_directories(sources::projects_dir());
  std::filesystem::create_symlink(outside, sources::project_file_path("web"));
  serve("web");
  const std::string system = prompt_and_read_system("hi");
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(system.find("outside text"), std::string::npos) << system;
  EXPECT_EQ(system.find("# Project: "), std::string::npos) << system;
}

// ---- agent mentions ----------------------------------------------------------

TEST_F(SessionProject, MentionsListSubrecipesThenNonEmptyProjectsNeverSkills) {
  serve(std::nullopt);
  write_project("web", "---\ndescription: The shop\n---\nBody");
  write_project("empty", "---\ndescription: nothing inside\n---\n");
  write_project("helper", "A project named like the sub-recipe.");
  write_project("alpha", "First by name.");
  std::filesystem::create_directories(root() / ".agents" / "skills" / "review");
  std::ofstream(root() / ".agents" / "skills" / "review" / "SKILL.md") << "---\nname: review\ndescription: d\n---\nx";

  auto& sessions = *acp_agent_->context().session_manager;
  const Json recipe = {{"version", "1.0.0"},
                       {"title", "t"},
                       {"description", "d"},
                       {"instructions", "i"},
                       {"sub_recipes", {{{"name", "helper"}, {"path", "/r/helper.yaml"}, {"description", "Helps"}},
                                        {{"name", "plain"}, {"path", "/r/plain.yaml"}}}}};
  ASSERT_TRUE(sessions.update(session_id_).recipe(recipe).apply({}));

  auto list = [&](Json params) { return (*client_)->request("_nuvex/unstable/agent-mentions/list", std::move(params)); };
  auto mentions = list(Json{{"sessionId", session_id_}});
  ASSERT_TRUE(mentions) << jsonrpc::to_json(mentions.error().remote).dump();
  const Json expected = Json::parse(R"([
    {"name":"helper","description":"Helps","sourceType":"subrecipe","sourcePath":"/r/helper.yaml","mention":"@helper"},
    {"name":"plain","description":"","sourceType":"subrecipe","sourcePath":"/r/plain.yaml","mention":"@plain"},
    {"name":"alpha","description":"","sourceType":"project","mention":"@alpha"},
    {"name":"web","description":"The shop","sourceType":"project","mention":"@web"}])");
  Json got = (*mentions)["agents"];
  // Project paths lie in the temp root; what matters is that they are there.
  for (auto& m : got)
    if (m["sourceType"] == "project") {
      EXPECT_TRUE(m.contains("sourcePath")) << m.dump();
      m.erase("sourcePath");
    }
  EXPECT_EQ(got, expected) << got.dump(2);

  // With only a folder: no sub-recipes, the same projects.
  auto by_cwd = list(Json{{"cwd", root().string()}});
  ASSERT_TRUE(by_cwd);
  std::vector<std::string> names;
  for (const auto& m : (*by_cwd)["agents"]) names.push_back(m["mention"]);
  EXPECT_EQ(names, (std::vector<std::string>{"@alpha", "@helper", "@web"}));

  // A folder with recipe files on disk lists them before the projects.
  const auto elsewhere = root() / "elsewhere";
  std::filesystem::create_directories(elsewhere / ".agents" / "recipes");
  std::ofstream(elsewhere / ".agents" / "recipes" / "deploy.yaml") << "title: t\ndescription: Deploys\nprompt: go\n";
  auto with_recipe = list(Json{{"cwd", elsewhere.string()}});
  ASSERT_TRUE(with_recipe);
  const Json first = (*with_recipe)["agents"].at(0);
  EXPECT_EQ(first["mention"], "@deploy");
  EXPECT_EQ(first["sourceType"], "recipe");
  EXPECT_EQ(first["description"], "Deploys");
  EXPECT_EQ((*with_recipe)["agents"].size(), 4u);
}

TEST_F(SessionProject, MentionsNeedAFolderOrAKnownSession) {
  serve(std::nullopt);
  struct Case {
    Json params;
    std::int64_t code;
    std::string data;
  };
  const Case cases[] = {
      {Json::object(), -32602, "Either cwd or sessionId is required"},
      {Json{{"sessionId", "   "}, {"cwd", " "}}, -32602, "Either cwd or sessionId is required"},
      // An unknown session fails even where the folder alone would do.
      {Json{{"sessionId", " no-such "}, {"cwd", root().string()}}, -32002, "Session not found: no-such"},
  };
  for (const auto& c : cases) {
    auto answer = (*client_)->request("_nuvex/unstable/agent-mentions/list", c.params);
    ASSERT_FALSE(answer) << c.params.dump();
    EXPECT_EQ(answer.error().remote.code, c.code) << c.params.dump();
    EXPECT_EQ(answer.error().remote.data.value_or(Json()), c.data) << c.params.dump();
  }
}

}  // namespace
}  // namespace nuvex::acp
