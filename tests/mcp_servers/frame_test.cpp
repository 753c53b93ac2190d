#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "fakes/settings_root.hpp"
#include "mcp_servers/builtin_extensions.hpp"
#include "mcp_servers/mcp_command.hpp"
#include "mcp_servers/serving.hpp"
#include "mcp_servers/subprocess/login_path.hpp"

namespace nuvex::mcp_servers {
namespace {

namespace fs = std::filesystem;

TEST(McpCommandFromStr, IgnoresCaseAndSpacesOnly) {
  struct Case {
    const char* text;
    std::optional<McpCommand> want;
  };
  const Case cases[] = {
      {"memory", McpCommand::Memory},
      {"Memory", McpCommand::Memory},
      {"MEMORY", McpCommand::Memory},
      {"computer controller", McpCommand::ComputerController},
      {" Auto Visualiser ", McpCommand::AutoVisualiser},
      {"tutorial", McpCommand::Tutorial},
      {"computer\tcontroller", std::nullopt},
      {"memories", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = McpCommand::from_str(c.text);
    if (c.want) {
      EXPECT_EQ(parsed, *c.want) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message(), std::string("Invalid command: ") + c.text);
    }
  }
}

TEST(BuiltinExtensions, HoldTheServersOfThisBuildByRegistryName) {
  // Making a server makes its cache folder: in the test's root, not the user's.
  fakes::SettingsRoot root;
  const auto& table = builtin_extensions();
  EXPECT_TRUE(table.contains("memory"));
  EXPECT_TRUE(table.contains("tutorial"));
  for (const auto& [name, spawn] : table) {
    auto command = McpCommand::from_str(name);
    ASSERT_TRUE(command.has_value()) << name;
    EXPECT_EQ(make_server(*command).server_info.value("name", ""), "nuvex-" + name);
  }
}

// Keeps the records of every thread, for what a server's own thread logs.
class Records final : public base::log::Sink {
 public:
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    changed_.notify_all();
  }
  std::vector<base::log::Record> wait_for(std::string_view message) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::ranges::any_of(records_, [&](const auto& r) { return r.message == message; });
    });
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<base::log::Record> records_;
};

TEST(SpawnAndServe, AClientThatLeavesBeforeInitializeLeavesOneServerError) {
  auto sink = std::make_unique<Records>();
  Records* records = sink.get();
  base::log::set_sink(std::move(sink));
  {
    auto to_server = jsonrpc::memory_pipe();
    auto to_client = jsonrpc::memory_pipe();
    builtin_extensions().at("tutorial")(std::move(to_server.reader), std::move(to_client.writer));
    // The client's ends go without a word.
  }
  // The sink stays installed: a replaced sink is kept alive unowned, and this
  // process runs this test alone.
  const auto seen = records->wait_for("server error");
  std::vector<base::log::Record> errors;
  for (const auto& r : seen)
    if (r.message == "server error") errors.push_back(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "nuvex_mcp");
  EXPECT_EQ(errors[0].level, base::log::Level::Error);
  const auto fields = errors[0].fields;
  EXPECT_NE(std::ranges::find(fields, std::pair<std::string, std::string>{"builtin", "tutorial"}), fields.end());
}

namespace login = subprocess;

TEST(LoginPath, MergesTheLoginShellsEntriesBehindThisProcesssOwn) {
  struct Case {
    std::optional<std::string> process;
    std::string login;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/opt/tools/bin:/usr/bin:/opt/tools/bin:/usr/local/bin",
       "/usr/bin:/bin:/opt/tools/bin:/usr/local/bin"},
      {"", "/a:/b", "/a:/b"},
      {std::nullopt, "/a", "/a"},
      {"a::b", "c::d", "a::b:c:d"},
      {"/x:/x", "/x:/y", "/x:/x:/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(login::merge_paths(c.process, c.login), c.want) << c.login;
}

TEST(LoginPath, TakesTheLastNonBlankLineOfASuccessfulShell) {
  fakes::TempDir dir("login-path");
  struct Case {
    const char* body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"echo 'Welcome back'; echo '/usr/bin:/bin'; echo; echo '  '", "/usr/bin:/bin"},
      {"printf '  /opt/bin:/bin \\r\\n'", "/opt/bin:/bin"},
      {"echo; echo ' '", std::nullopt},
      {"echo /usr/bin; exit 1", std::nullopt},
      // The shell is asked exactly as a login, interactive one.
      {"echo \"$1 $2 $3 $4\"", "-l -i -c echo $PATH"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto shell = fakes::write_script(dir.path() / ("shell" + std::to_string(++n)), c.body);
    EXPECT_EQ(login::probe_login_path(shell.native(), std::chrono::seconds(30)), c.want) << c.body;
  }
  EXPECT_EQ(login::probe_login_path((dir.path() / "missing").native(), std::chrono::seconds(30)), std::nullopt);
}

TEST(LoginPath, AShellThatNeverAnswersIsGivenUpWithEverythingItStarted) {
  fakes::TempDir dir("login-path");
  const fs::path pid_file = dir.path() / "sleeper.pid";
  const auto shell = fakes::write_script(dir.path() / "hanging",
                                         "sleep 1000 & echo $! > '" + pid_file.native() + "'; echo /usr/bin; wait");
  EXPECT_EQ(login::probe_login_path(shell.native(), std::chrono::milliseconds(500)), std::nullopt);
  const std::string sleeper = fakes::read_file(pid_file);
  ASSERT_FALSE(sleeper.empty());
  // Killed with the shell's group: gone, or a zombie nobody has reaped yet.
  const fs::path stat_file = "/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat";
  const auto dead = [&] {
    const std::string stat = fakes::read_file(stat_file);
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  for (int i = 0; i < 500 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dead()) << fakes::read_file(stat_file);
}

// The answer is kept for the process (each test runs in one of its own) and
// goes only into what a child is given.
TEST(LoginPath, MergedPathAsksTheShellOnceAndLeavesThisProcesssPathAlone) {
  fakes::TempDir dir("login-path");
  const fs::path count = dir.path() / "asked";
  const auto shell = fakes::write_script(dir.path() / "shell", "echo x >> '" + count.native() + "'; echo /extra/bin");
  testing::ScopedEnv set_shell("SHELL", shell.c_str());
  testing::ScopedEnv set_path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(login::merged_path(), "/usr/bin:/bin:/extra/bin");
  EXPECT_EQ(login::merged_path(), "/usr/bin:/bin:/extra/bin");
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(fakes::read_file(count), "x\n");
}

TEST(LoginPath, ChoosesSHELLOnlyWhenItIsAFile) {
  fakes::TempDir dir("login-shell");
  const auto shell = fakes::write_script(dir.path() / "myshell", "true");
  {
    testing::ScopedEnv set("SHELL", shell.c_str());
    EXPECT_EQ(login::login_shell(), shell.native());
  }
  const std::string fallback = fs::is_regular_file("/bin/bash") ? "/bin/bash" : "sh";
  for (const char* value : {"/no/such/shell", "/tmp"}) {
    testing::ScopedEnv set("SHELL", value);
    EXPECT_EQ(login::login_shell(), fallback) << value;
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers
