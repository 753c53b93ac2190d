#include "core/agents/extension_manager/stdio.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/osv_server.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents::extension_manager::stdio {
namespace {

using base::Json;
using extension::ExtensionError;
using fakes::FakeMcpScript;
using testing::ScopedEnv;

constexpr const char* kFake = NUVEX_FAKE_MCP_SERVER;

ConnectContext context(std::filesystem::path dir = "/") {
  ConnectContext c;
  c.client_name = "nuvex";
  c.working_dir = std::move(dir);
  c.action_required_manager = std::make_shared<action_required::ActionRequiredManager>();
  return c;
}

// Connecting reads the settings (the search path, the provider registry).
class StdioConnect : public fakes::SettingsRootTest {};

std::string display(const ExtensionResult<std::shared_ptr<McpClient>>& r) {
  return r ? std::string("connected") : r.error().display();
}

TEST_F(StdioConnect, ConnectsAndRunsInTheWorkingDirectory) {
  FakeMcpScript fake;
  fakes::TempDir work;
  auto client = connect(context(work.path()), kFake, {"--flag"}, fake.env(), std::nullopt);
  ASSERT_TRUE(client) << display(client);
  auto start = fake.startup();
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["cwd"], work.path().string());
  EXPECT_EQ((*start)["argv"][1], "--flag");
}

TEST_F(StdioConnect, FailuresBeforeTheHandshake) {
  struct Case {
    const char* name;
    Json script;
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"stderr then exit", Json::parse(R"({"startup":{"stderr":"boom: no config\n","exit":3}})"), kFake,
       "process quit before initialization: stderr = boom: no config\n"},
      {"silent exit", Json::parse(R"({"startup":{"exit":0}})"), kFake, "process quit before initialization: stderr = "},
      {"invalid UTF-8", Json::parse(R"({"startup":{"stderr":"bad \\xff byte","exit":1}})"), kFake,
       "process quit before initialization: stderr = bad \xEF\xBF\xBD byte"},
      {"missing program", Json::object(), "/nonexistent/mcp-server",
       "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    FakeMcpScript fake(c.script);
    auto client = connect(context(), c.program, {}, fake.env(), std::nullopt);
    EXPECT_EQ(display(client), c.expected) << c.name;
  }
}

TEST_F(StdioConnect, AMissingWorkingDirectoryIsOnlyAWarning) {
  FakeMcpScript fake;
  base::log::Capture logs;
  auto client = connect(context("/no/such/dir"), kFake, {}, fake.env(), std::nullopt);
  ASSERT_TRUE(client) << display(client);
  EXPECT_EQ((*fake.startup())["cwd"], std::filesystem::current_path().string());
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.message == "Working directory doesn't exist or isn't a directory: \"/no/such/dir\"";
  EXPECT_TRUE(warned);
}

TEST_F(StdioConnect, DescendantsHoldingThePipesDoNotHoldUpTheReport) {
  for (const char* held : {"stderr", "stdout"}) {
    FakeMcpScript fake(Json{{"startup", Json{{"stderr", "dying\n"},
                                             {"background", Json{{"seconds", 30}, {"keep", Json::array({held})}}},
                                             {"exit", 1}}}});
    const auto started = std::chrono::steady_clock::now();
    auto client = connect(context(), kFake, {}, fake.env(), std::nullopt);
    ASSERT_FALSE(client) << held;
    EXPECT_EQ(client.error().kind(), ExtensionError::Kind::ProcessExit) << held;
    EXPECT_EQ(client.error().display(), "process quit before initialization: stderr = dying\n") << held;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << held;
  }
}

TEST_F(StdioConnect, ChildrenInheritTheEnvironmentWithoutTheAgentsSecrets) {
  ScopedEnv key("OPENAI_API_KEY", "sk-agent-secret");
  ScopedEnv server_key("NUVEX_SERVER__SECRET_KEY", "server-secret");
  ScopedEnv bridge("VELMORA_BRIDGE_TOKEN", "bridge");
  ScopedEnv proxy("HTTPS_PROXY", "http://proxy.local:3128");
  ScopedEnv user_token("GITHUB_TOKEN", "users-own");
  FakeMcpScript fake;
  auto env = fake.env();
  env["ANTHROPIC_API_KEY"] = "given-to-this-server";
  env["PATH"] = "/only/this";
  auto client = connect(context(), kFake, {}, env, std::nullopt);
  ASSERT_TRUE(client) << display(client);

  Json seen = (*fake.startup())["env"];
  EXPECT_FALSE(seen.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(seen.contains("NUVEX_SERVER__SECRET_KEY"));
  EXPECT_FALSE(seen.contains("VELMORA_BRIDGE_TOKEN"));
  EXPECT_EQ(seen["ANTHROPIC_API_KEY"], "given-to-this-server");
  EXPECT_EQ(seen["HTTPS_PROXY"], "http://proxy.local:3128");
  EXPECT_EQ(seen["GITHUB_TOKEN"], "users-own");
  // The search path replaces a PATH the extension gave.
  EXPECT_NE(seen["PATH"], "/only/this");
  EXPECT_NE(seen["PATH"].get<std::string>().find("/usr/local/bin"), std::string::npos);
}

TEST_F(StdioConnect, InAContainerValuesTravelOnlyInDockersEnvironment) {
  fakes::TempDir bin;
  std::filesystem::create_symlink(NUVEX_FAKE_DOCKER, bin / "docker");
  // Configured search directories come before the install locations.
  fakes::write_file(config::Config::global().path(), "NUVEX_SEARCH_PATHS:\n  - " + bin.path().string() + "\n");
  FakeMcpScript fake;
  auto env = fake.env();
  env["API_TOKEN"] = "t0ps3cret";
  const auto docker_record = bin / "docker.jsonl";
  env["FAKE_DOCKER_RECORD"] = docker_record.string();

  auto client = connect(context(), kFake, {"serve"}, env, Container{"c0ffee"});
  ASSERT_TRUE(client) << display(client);

  Json call = Json::parse(fakes::read_file(docker_record));
  std::vector<std::string> argv = call["argv"];
  EXPECT_EQ(argv.front(), "exec");
  EXPECT_EQ(argv[1], "-i");
  for (const auto& arg : argv) EXPECT_EQ(arg.find("t0ps3cret"), std::string::npos) << arg;
  EXPECT_EQ(argv[argv.size() - 3], "c0ffee");
  EXPECT_EQ(argv[argv.size() - 2], kFake);
  EXPECT_EQ(argv.back(), "serve");
  EXPECT_EQ(call["env"]["API_TOKEN"], "t0ps3cret");
}

TEST(StdioDockerExec, CommandLineWithoutEnvironment) {
  auto spec = docker_exec(Container{"abc"}, {}, "nuvex", {"mcp", "memory"});
  EXPECT_EQ(spec.program, "docker");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"exec", "-i", "abc", "nuvex", "mcp", "memory"}));
  EXPECT_TRUE(spec.env_set.empty());
}

TEST_F(StdioConnect, NothingOfADroppedClientStaysAlive) {
  FakeMcpScript fake(Json{{"startup", Json{{"background", Json{{"seconds", 60}, {"keep", Json::array()}}}}}});
  {
    auto client = connect(context(), kFake, {}, fake.env(), std::nullopt);
    ASSERT_TRUE(client) << display(client);
  }
  pid_t pid = 0, background = 0;
  for (auto& r : fake.records()) {
    if (r.contains("pid")) pid = r["pid"];
    if (r.contains("background_pid")) background = r["background_pid"];
  }
  ASSERT_GT(pid, 0);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(pid) && fakes::process_ended(background); }));
}

TEST_F(StdioConnect, ABlockedPackageStartsNothing) {
  fakes::OsvServer osv({fakes::osv_page({{"MAL-2025-7", "credential stealer"}})});
  ScopedEnv endpoint("OSV_ENDPOINT", osv.endpoint().c_str());
  FakeMcpScript fake;
  auto client = connect(context(), "npx", {"-y", "evil-pkg@1.0.0"}, fake.env(), std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ExtensionError::Kind::ConfigError);
  EXPECT_EQ(client.error().display(),
            "invalid config: Blocked malicious package: evil-pkg@1.0.0 (npm). OSV MAL advisories: MAL-2025-7 \u2014 "
            "credential stealer");
  EXPECT_FALSE(std::filesystem::exists(fake.record_path()));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager::stdio
