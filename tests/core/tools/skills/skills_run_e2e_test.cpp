// `nuvex run --with-builtin skills` as a whole process: the skills reach the
// system prompt and the model loads a skill, a supporting file and a name
// that does not exist through `load_skill`.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::skills {
namespace {

using base::Json;

// Answers the agent's turn requests with one `load_skill` call each from
// `calls`, then with text; keeps those requests.
class SkillLoadingModel {
 public:
  explicit SkillLoadingModel(std::vector<Json> calls)
      : calls_(std::move(calls)), server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            auto request = Json::parse(req.body);
            // Requests without tools (the session's name) get plain text.
            const bool agent_turn = !request.value("tools", Json::array()).empty();
            std::size_t n = 0;
            if (agent_turn) {
              std::lock_guard lock(mu_);
              requests_.push_back(std::move(request));
              n = requests_.size();
            }
            if (agent_turn && n <= calls_.size())
              res.set_content(
                  fakes::OpenAiReply::tool_call("call_" + std::to_string(n), "load_skill", calls_[n - 1].dump()).body,
                  "text/event-stream");
            else res.set_content(fakes::chat_event("Done") + fakes::kChatEnd, "text/event-stream");
          });
        }) {}

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  std::vector<Json> calls_;
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  fakes::LoopbackServer server_;
};

// The text of the last tool message of a request.
std::string last_tool_text(const Json& request) {
  std::string text;
  for (const auto& message : request["messages"])
    if (message.value("role", "") == "tool")
      text = message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump();
  return text;
}

TEST(SkillsRun, TheModelSeesTheSkillsAndLoadsThemWithLoadSkill) {
  fakes::TempDir root("skills-run");
  const auto skill = root.path() / "home" / ".agents" / "skills" / "greet";
  fakes::write_file(skill / "SKILL.md", "---\nname: greet\ndescription: Greets someone\n---\nSay hello to $1.\n");
  fakes::write_file(skill / "notes.md", "Be warm.");
  SkillLoadingModel model({{{"name", "greet"}, {"args", "Ada"}}, {{"name", "greet/notes.md"}}, {{"name", "GREET-X"}}});
  auto run =
      cli::testing::run_nuvex(root.path(), {"run", "-t", "greet Ada", "--no-profile", "-q", "--with-builtin", "skills"},
                              {{"NUVEX_PROVIDER", "openai"},
                               {"NUVEX_MODEL", "gpt-4o"},
                               {"OPENAI_API_KEY", "test-key"},
                               {"OPENAI_HOST", model.origin()},
                               {"NUVEX_TELEMETRY_ENABLED", "false"},
                               {"NUVEX_MODE", "auto"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 4u) << run.out << run.err;

  const std::string system = requests[0]["messages"][0].dump();
  EXPECT_NE(system.find("You have these skills at your disposal"), std::string::npos) << system;
  EXPECT_NE(system.find("\u2022 greet - Greets someone"), std::string::npos) << system;
  EXPECT_NE(system.find("\u2022 nuvex-doc-guide - "), std::string::npos) << system;
  bool offered = false;
  for (const auto& tool : requests[0]["tools"]) offered = offered || tool["function"]["name"] == "load_skill";
  EXPECT_TRUE(offered) << requests[0]["tools"].dump();

  EXPECT_NE(last_tool_text(requests[1]).find("# Loaded Skill: greet (skill)"), std::string::npos)
      << last_tool_text(requests[1]);
  EXPECT_NE(last_tool_text(requests[1]).find("Say hello to Ada."), std::string::npos) << last_tool_text(requests[1]);
  EXPECT_NE(last_tool_text(requests[1]).find("- notes.md \u2192 "), std::string::npos) << last_tool_text(requests[1]);
  EXPECT_NE(last_tool_text(requests[2]).find("# Loaded: greet/notes.md\n\nBe warm."), std::string::npos)
      << last_tool_text(requests[2]);
  EXPECT_NE(last_tool_text(requests[3]).find("Skill 'GREET-X' not found. Did you mean: greet?"), std::string::npos)
      << last_tool_text(requests[3]);
}

// The built-in documentation guide names the documentation of the program
// that runs: the copy `cmake --install` puts beside an installed program,
// the source tree for the program in the build tree.
TEST(SkillsRun, TheDocumentationGuideReadsTheDocumentationBesideTheProgram) {
  namespace fs = std::filesystem;
  fakes::TempDir prefix("nuvex-prefix");
  base::ProcessSpec install;
  install.program = NUVEX_CMAKE_COMMAND;
  install.args = {"--install", NUVEX_BUILD_DIR, "--prefix", prefix.path().string(), "--component", "docs"};
  install.timeout = std::chrono::seconds(60);
  const auto installed = base::run_process(install);
  ASSERT_TRUE(installed && installed->status.code == 0)
      << (installed ? installed->stdout_data + installed->stderr_data : installed.error().full_message());
  const fs::path docs = prefix.path() / "share" / "doc" / "nuvex";
  EXPECT_TRUE(fs::is_regular_file(docs / "README.md"));
  EXPECT_TRUE(fs::is_regular_file(docs / "docs" / "ARCHITECTURE.md"));
  // The program itself stays in the build tree's form; only its place counts.
  const fs::path program = prefix.path() / "bin" / "nuvex";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(NUVEX_BINARY, program, ec);
  if (ec) fs::copy_file(NUVEX_BINARY, program);

  const fs::path source = fs::path(NUVEX_FIXTURES_DIR).parent_path().parent_path();
  for (const auto& [started, root] : {std::pair{program, docs}, std::pair{fs::path(NUVEX_BINARY), source}}) {
    SCOPED_TRACE(started.string());
    fakes::TempDir settings("skills-run");
    SkillLoadingModel model(std::vector<Json>{Json{{"name", "nuvex-doc-guide"}}});
    auto run = cli::testing::run_nuvex(settings.path(),
                                       {"run", "-t", "what is a recipe", "--no-profile", "-q", "--with-builtin", "skills"},
                                       {{"NUVEX_PROVIDER", "openai"},
                                        {"NUVEX_MODEL", "gpt-4o"},
                                        {"OPENAI_API_KEY", "test-key"},
                                        {"OPENAI_HOST", model.origin()},
                                        {"NUVEX_TELEMETRY_ENABLED", "false"},
                                        {"NUVEX_MODE", "auto"}},
                                       started.string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u) << run.out << run.err;
    const std::string text = last_tool_text(requests[1]);
    EXPECT_NE(text.find("# Loaded Skill: nuvex-doc-guide (builtin skill)"), std::string::npos) << text;
    EXPECT_NE(text.find("The documentation root is `" + root.string() + "`."), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace nuvex::tools::skills
