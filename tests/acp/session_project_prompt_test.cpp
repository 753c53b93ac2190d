// A session's project in the system prompt the model receives: set when the
// session is created or later, read afresh at each turn, on both turn loops.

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
  void SetUp() override { state_machine::register_state_machine_engine(); }
  void TearDown() override {
    client_.reset();
    acp_agent_.reset();
    server_.reset();
    turn::state_machine::register_engine(nullptr);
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

}  // namespace
}  // namespace nuvex::acp
