// The built `nuvex acp` under the protocol library's own client
// (tests/acp/project_mentions.mjs, run with node) on a settings root holding
// two projects, a skill in the working folder and a stored recipe with a
// sub-recipe: the session's project reaches the system prompt the loopback
// model receives on both turn loops, and the "@" completions list projects
// and sub-recipes, never skills.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::OpenAiReply;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "project_mentions.mjs";

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AcpProjectMentionsEndToEnd, TheSessionsProjectReachesThePromptAndTheMentionsOnBothLoops) {
  for (const char* machine : {"0", "1"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + machine);
    fakes::TempDir root{"acp-project-mentions"};
    const fs::path cwd = root.path() / "work";
    write(root.path() / "data" / "projects" / "web.md",
          "---\nname: Web Shop\ndescription: The shop front\nworkingDirs:\n  - " + cwd.string() +
              "\n---\nUse pnpm, never npm.");
    write(root.path() / "data" / "projects" / "empty.md", "---\ndescription: Nothing inside\n---\n");
    write(cwd / ".agents" / "skills" / "review" / "SKILL.md", "---\nname: review\ndescription: Reviews\n---\nLook.");
    write(root.path() / "config" / "recipes" / "mentions.yaml",
          "title: Mentions\ndescription: d\ninstructions: i\n"
          "sub_recipes:\n  - name: helper\n    path: ./helper.yaml\n    description: Helps\n");
    write(root.path() / "config" / "recipes" / "helper.yaml", "title: Helper\ndescription: h\ninstructions: i\n");

    fakes::ScriptedOpenAiServer model({OpenAiReply::text("done")});
    const auto run = cli::testing::run_nuvex(
        root.path(), {kScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
        {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
         {"PROJECT_CWD", cwd.string()},
         {"NUVEX_STATE_MACHINE", machine},
         {"NUVEX_PROVIDER", "openai"},
         {"NUVEX_MODEL", "gpt-4o"},
         {"OPENAI_API_KEY", "sk-test"},
         {"OPENAI_HOST", model.origin()},
         {"NUVEX_DISABLE_SESSION_NAMING", "true"}},
        "node");
    EXPECT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n"
                             << fakes::read_file(root.path() / "record" / "agent.stderr");

    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 1u);
    const Json body = Json::parse(calls[0].body);
    ASSERT_EQ(body["messages"][0]["role"], "system") << body.dump();
    const std::string system = body["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("# Project: web\n\nThe shop front\n\nUse pnpm, never npm."), std::string::npos) << system;
    EXPECT_EQ(system.find("Nothing inside"), std::string::npos) << system;
  }
}

}  // namespace
}  // namespace nuvex::acp
