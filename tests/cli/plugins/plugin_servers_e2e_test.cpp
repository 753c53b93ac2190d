// Plugin servers and skills through the built `nuvex run` against a loopback
// model: a global plugin's server is offered and called in a turn, an
// untrusted project's server never starts, and a plugin's skill reaches the
// instructions and is loaded.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Asks for one call of `tool` with `arguments` when it is offered, then
// answers in text.
class ToolCallingModel {
 public:
  explicit ToolCallingModel(std::string tool, Json arguments = Json{{"message", "hello"}})
      : tool_(std::move(tool)),
        arguments_(std::move(arguments)),
        server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            auto request = Json::parse(req.body);
            bool offered = false;
            for (const auto& t : request.value("tools", Json::array()))
              offered = offered || t["function"].value("name", "") == tool_;
            // Only the turn's requests offer tools; others (such as naming
            // the session) are answered in text and not kept.
            std::size_t n = 0;
            if (!request.value("tools", Json::array()).empty()) {
              std::lock_guard lock(mu_);
              requests_.push_back(request);
              n = requests_.size();
            }
            const auto reply = n == 1 && offered ? fakes::OpenAiReply::tool_call("call_1", tool_, arguments_.dump())
                                                 : fakes::OpenAiReply::text("Done");
            res.set_content(reply.body, "text/event-stream");
          });
        }) {}

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  std::string tool_;
  Json arguments_;
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  fakes::LoopbackServer server_;
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A servers file starting the fake server, which records what it got.
std::string servers_file() {
  return Json{{"mcpServers",
               {{"files",
                 {{"command", NUVEX_FAKE_MCP_SERVER}, {"env", {{"FAKE_MCP_RECORD", "${PLUGIN_ROOT}/record.jsonl"}}}}}}}}
      .dump();
}

class PluginServersRun : public ::testing::Test {
 protected:
  testing::NuvexRun run_in(const fs::path& dir) {
    const std::string script = "cd " + quoted(dir.string()) + " && exec \"$NUVEX\" run -t go";
    testing::EnvList vars = {{"NUVEX_PROVIDER", "openai"},
                             {"NUVEX_MODEL", "gpt-4o"},
                             {"OPENAI_API_KEY", "test-key"},
                             {"OPENAI_HOST", model.origin()},
                             {"NUVEX_TELEMETRY_ENABLED", "false"},
                             {"NUVEX_MODE", "auto"},
                             {"NUVEX", NUVEX_BINARY}};
    return testing::run_nuvex(root.path(), {"-c", script}, vars, "/bin/sh");
  }
  std::string tool_message_text(std::size_t request) const {
    const auto requests = model.requests();
    if (requests.size() <= request) return "<no request>";
    for (const auto& message : requests[request]["messages"])
      if (message.value("role", "") == "tool")
        return message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump();
    return "<no tool message>";
  }

  fakes::TempDir root{"plugin-servers-run"};
  fakes::TempDir project{"plugin-servers-project"};
  ToolCallingModel model{"tools_files__echo"};
};

TEST_F(PluginServersRun, AGlobalPluginsServerIsOfferedAndCalled) {
  const fs::path plugin = root.path() / ".agents" / "plugins" / "tools";
  write(plugin / ".mcp.json", servers_file());

  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(model.requests().size(), 2u) << run.err;
  EXPECT_NE(tool_message_text(1).find("hello"), std::string::npos) << tool_message_text(1);

  const auto record = base::read_file(plugin / "record.jsonl");
  ASSERT_TRUE(record) << run.err;
  const Json start = Json::parse(record->substr(0, record->find('\n')));
  EXPECT_EQ(start["env"]["PLUGIN_ROOT"], plugin.string());
}

TEST_F(PluginServersRun, AnUntrustedProjectsServerNeverStarts) {
  const fs::path plugin = project.path() / ".agents" / "plugins" / "tools";
  write(plugin / ".mcp.json", servers_file());

  auto run = run_in(project.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(plugin / "record.jsonl"));
  EXPECT_NE(run.err.find("Warning: untrusted project plugins skipped (tools)"), std::string::npos) << run.err;
  const auto requests = model.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& tool : requests.front()["tools"])
    EXPECT_FALSE(tool["function"].value("name", "").starts_with("tools_files__"));
  EXPECT_EQ(tool_message_text(1), "<no request>");
}

TEST(PluginSkills, APluginsSkillReachesTheInstructionsAndLoads) {
  fakes::TempDir root{"plugin-skills-run"};
  fakes::TempDir project{"plugin-skills-project"};
  write(root.path() / ".agents" / "plugins" / "demo" / "skills" / "hello" / "SKILL.md",
        "---\nname: demo:hello\ndescription: Says hello\n---\nGreet the user warmly.\n");
  ToolCallingModel model("load_skill", Json{{"name", "demo:hello"}});
  const std::string script =
      "cd " + quoted(project.path().string()) + " && exec \"$NUVEX\" run -t go --no-profile --with-builtin skills";
  auto run = testing::run_nuvex(root.path(), {"-c", script},
                                {{"NUVEX_PROVIDER", "openai"},
                                 {"NUVEX_MODEL", "gpt-4o"},
                                 {"OPENAI_API_KEY", "test-key"},
                                 {"OPENAI_HOST", model.origin()},
                                 {"NUVEX_TELEMETRY_ENABLED", "false"},
                                 {"NUVEX_MODE", "auto"},
                                 {"NUVEX", NUVEX_BINARY}},
                                "/bin/sh");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u) << run.err;
  const std::string system = requests[0]["messages"][0].dump();
  EXPECT_NE(system.find("\u2022 demo:hello - Says hello"), std::string::npos) << system;
  std::string loaded;
  for (const auto& message : requests[1]["messages"])
    if (message.value("role", "") == "tool") loaded = message["content"].dump();
  EXPECT_NE(loaded.find("Greet the user warmly."), std::string::npos) << loaded;
}

}  // namespace
}  // namespace nuvex::cli
