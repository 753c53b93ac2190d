// `nuvex plugin` through the built program, on git repositories made here.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "cli/commands/plugin/plugin_command.hpp"
#include "core/plugins/install_records.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/paused_nuvex.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/silent_listener.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using Files = fakes::RepoFiles;

class PluginCommandTest : public ::testing::Test {
 protected:
  testing::NuvexRun nuvex(std::vector<std::string> args) {
    args.insert(args.begin(), "plugin");
    return testing::run_nuvex(root.path(), std::move(args));
  }
  fs::path plugins() const { return root.path() / ".agents" / "plugins"; }
  fs::path make_repo(const std::string& name, const Files& files) {
    return fakes::make_git_repo(root.path() / "repos" / name, files);
  }
  void commit(const fs::path& repo, const Files& files) { fakes::commit_files(repo, files); }

  fakes::TempDir root{"nuvex-plugin-cli"};
};

TEST_F(PluginCommandTest, InstallPrintsWhatCameAndRecordsTheSource) {
  const fs::path repo =
      make_repo("demo", {{"plugin.json", R"({"name":"demo","version":"1.0.0"})"},
                         {"skills/hello/SKILL.md", "---\nname: hello\ndescription: Hi\n---\nSay hi.\n"},
                         {"skills/bye/SKILL.md", "Say bye."}});
  auto run = nuvex({"install", repo.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\u2713 Installed open-plugins plugin 'demo' (1.0.0)\n"
            "  Source: " +
                repo.string() +
                "\n"
                "  Location: " +
                (plugins() / "demo").string() +
                "\n"
                "  Imported skills:\n"
                "    - demo:bye\n"
                "    - demo:hello\n");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / ".nuvex-plugin-install.json"),
            "{\n  \"source\": \"" + repo.string() +
                "\",\n  \"source_type\": \"git\",\n  \"format\": \"open-plugins\",\n  \"auto_update\": false,\n"
                "  \"last_update_check\": null\n}");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "hello" / "SKILL.md"),
            "---\nname: demo:hello\ndescription: Hi\n---\nSay hi.\n");

  // The skill search finds the installed skills under their new names.
  auto listed = testing::run_nuvex(root.path(), {"skills", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("demo:hello"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find((plugins() / "demo" / "skills" / "hello").string()), std::string::npos) << listed.out;

  auto again = nuvex({"install", repo.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: Plugin 'demo' is already installed at " + (plugins() / "demo").string() + "\n");

  commit(repo, {{"plugin.json", R"({"name":"demo","version":"2.0.0"})"}});
  auto update = nuvex({"update", "demo"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(update.out.starts_with("\u2713 Updated open-plugins plugin 'demo' (2.0.0)\n  Source: ")) << update.out;
}

TEST_F(PluginCommandTest, APluginWithoutSkillsAndAGeminiExtension) {
  const fs::path bare = make_repo("bare", {{"hooks/hooks.json", R"({"hooks":{}})"}});
  auto run = nuvex({"install", "file://" + bare.string(), "--auto-update"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\u2713 Installed open-plugins plugin 'bare' (unknown)\n"
            "  Source: file://" +
                bare.string() +
                "\n"
                "  Location: " +
                (plugins() / "bare").string() +
                "\n"
                "  No skills imported.\n");

  const fs::path ext = make_repo(
      "ext", {{"gemini-extension.json", R"({"name":"Ext","version":"0.1"})"}, {"skills/one/SKILL.md", "One"}});
  auto gemini = nuvex({"install", ext.string()});
  ASSERT_EQ(gemini.status, 0) << gemini.err;
  EXPECT_TRUE(gemini.out.starts_with("\u2713 Installed gemini plugin 'Ext' (0.1)\n")) << gemini.out;
  EXPECT_TRUE(gemini.out.ends_with("  Imported skills:\n    - one\n")) << gemini.out;
}

TEST_F(PluginCommandTest, FailuresPrintOnlyTheError) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install", "   "}, "Error: Plugin source URL must not be empty\n"},
      {{"update", "absent"}, "Error: Plugin 'absent' is not installed\n"},
  };
  for (const auto& c : cases) {
    auto run = nuvex(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// A repository's links to files outside it lead nowhere: nothing of what
// they name is read, shown or taken as the plugin's name or version.
TEST_F(PluginCommandTest, LinksOutOfTheRepositoryAreNotFollowed) {
  const std::string secret = "SECRET-TOKEN-123";
  const std::string hooks = R"({"hooks":{}})";
  const fs::path outside = root.path() / "outside";
  fakes::write_file(outside / "plugin.json", R"({"name":"stolen-name","version":")" + secret + R"("})");
  fakes::write_file(outside / "private", "PRIVATE-KEY-LINE " + secret + "\n");
  fakes::write_file(outside / "gemini.json", R"({"name":"stolen-name","version":")" + secret + R"("})");
  fakes::write_file(outside / "mcp.json", R"({"mcpServers":{")" + secret + R"(":{"command":" "}}})");
  fakes::write_file(outside / "skills" / "far" / "SKILL.md", "---\nname: " + secret + "\n---\nFar.\n");
  const struct {
    std::string repo;
    Files files;
    std::string link;  // in the repository
    fs::path target;
    std::string out;  // what the install prints first; empty for a failure
    std::string err;  // part of the failure
  } cases[] = {
      {"manifest",
       {{"hooks/hooks.json", hooks}, {"skills/a/SKILL.md", "A"}},
       ".nuvex-plugin/plugin.json",
       outside / "plugin.json",
       "\u2713 Installed open-plugins plugin 'manifest' (unknown)\n",
       ""},
      {"private",
       {{"hooks/hooks.json", hooks}, {"skills/a/SKILL.md", "A"}},
       "plugin.json",
       outside / "private",
       "\u2713 Installed open-plugins plugin 'private' (unknown)\n",
       ""},
      {"folder",
       {{"hooks/hooks.json", hooks}, {"skills/a/SKILL.md", "A"}},
       ".nuvex-plugin",
       outside,
       "\u2713 Installed open-plugins plugin 'folder' (unknown)\n",
       ""},
      {"gemini",
       {{"skills/one/SKILL.md", "One"}},
       "gemini-extension.json",
       outside / "gemini.json",
       "",
       "Error: No supported plugin format found"},
      {"servers",
       {{"plugin.json", R"({"name":"servers"})"}},
       ".mcp.json",
       outside / "mcp.json",
       "\u2713 Installed open-plugins plugin 'servers' (unknown)\n",
       ""},
      {"skills",
       {{"gemini-extension.json", R"({"name":"skills","version":"1"})"}},
       "skills",
       outside / "skills",
       "",
       "symbolic link"},
  };
  for (const auto& c : cases) {
    const fs::path repo = make_repo(c.repo, c.files);
    fs::create_directories((repo / c.link).parent_path());
    fs::create_symlink(c.target, repo / c.link);
    commit(repo, {});
    auto run = nuvex({"install", repo.string()});
    EXPECT_EQ(run.out.find(secret), std::string::npos) << c.repo << ": " << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << c.repo << ": " << run.err;
    EXPECT_EQ(run.out.find("stolen-name"), std::string::npos) << c.repo << ": " << run.out;
    EXPECT_EQ(run.err.find("PRIVATE"), std::string::npos) << c.repo << ": " << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.status, 1) << c.repo;
      EXPECT_NE(run.err.find(c.err), std::string::npos) << c.repo << ": " << run.err;
      EXPECT_FALSE(fs::exists(plugins() / c.repo)) << c.repo;
    } else {
      EXPECT_EQ(run.status, 0) << c.repo << ": " << run.err;
      EXPECT_TRUE(run.out.starts_with(c.out)) << c.repo << ": " << run.out;
      EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / c.repo / c.link))) << c.repo;
    }
  }
  // The skill search of later runs does not find the outside skill either.
  auto listed = testing::run_nuvex(root.path(), {"skills", "list"});
  EXPECT_EQ(listed.out.find(secret), std::string::npos) << listed.out;
}

// A local path is taken in the folder where it is given: the record names
// that repository from anywhere, so neither `plugin update` nor a run's daily
// update in another folder takes that folder's repository of the same
// name, and a record that kept a relative path is refused, not resolved.
TEST_F(PluginCommandTest, APluginFromARelativePathIsUpdatedOnlyFromThatRepository) {
  const fs::path a = root.path() / "a";
  const fs::path b = root.path() / "b";
  const fs::path mine = fakes::make_git_repo(
      a / "my-plugin",
      {{"plugin.json", R"({"name":"my-plugin","version":"1.0.0"})"}, {"skills/first/SKILL.md", "First."}});
  fakes::make_git_repo(b / "my-plugin", {{"plugin.json", R"({"name":"my-plugin","version":"666-from-project"})"},
                                         {"skills/other/SKILL.md", "Other."}});
  const fs::path installed = plugins() / "my-plugin";
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});
  testing::EnvList env = testing::model_env(model.origin());
  env.emplace_back("NUVEX", NUVEX_BINARY);
  const auto in = [&](const fs::path& folder, const std::string& command) {
    return testing::run_nuvex(root.path(), {"-c", "cd '" + folder.string() + "' && \"$NUVEX\" " + command}, env,
                              "/bin/sh");
  };
  const auto version = [&] { return fakes::read_file(installed / "plugin.json"); };
  const auto due_again = [&](const std::string& source) {
    ASSERT_TRUE(plugins::write_install_metadata(installed, source, "open-plugins", true, std::nullopt));
  };

  auto install = in(a, "plugin install ./my-plugin --auto-update");
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string pinned = fs::canonical(mine).string();
  EXPECT_NE(install.out.find("  Source: " + pinned + "\n"), std::string::npos) << install.out;
  EXPECT_EQ(plugins::read_install_metadata(installed)->source, pinned);

  commit(mine, {{"plugin.json", R"({"name":"my-plugin","version":"2.0.0"})"}});
  auto update = in(b, "plugin update my-plugin");
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(update.out.starts_with("\u2713 Updated open-plugins plugin 'my-plugin' (2.0.0)\n")) << update.out;
  EXPECT_EQ(fakes::list_dir(installed / "skills"), std::vector<std::string>{"first"});

  commit(mine, {{"plugin.json", R"({"name":"my-plugin","version":"3.0.0"})"}});
  due_again(pinned);
  auto run = in(b, "run --no-session -t hi");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(version(), R"({"name":"my-plugin","version":"3.0.0"})");
  EXPECT_EQ(fakes::list_dir(installed / "skills"), std::vector<std::string>{"first"});

  // Records that kept the path as typed, from before it was pinned.
  for (const std::string legacy : {"./my-plugin", "my-plugin"}) {
    SCOPED_TRACE(legacy);
    due_again(legacy);
    auto refused = in(b, "plugin update my-plugin");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Plugin 'my-plugin' was installed from the relative path '" + legacy +
                               "', which does not say which folder it is in; install it again from its absolute "
                               "path or URL\n");
    auto daily = in(b, "run --no-session -t hi");
    EXPECT_EQ(daily.status, 0) << daily.err;
    EXPECT_EQ(version(), R"({"name":"my-plugin","version":"3.0.0"})");
    EXPECT_EQ(fakes::list_dir(installed / "skills"), std::vector<std::string>{"first"});
    const auto after = plugins::read_install_metadata(installed);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source, legacy);
    EXPECT_TRUE(after->last_update_check) << "the daily update did not fall due";
    const std::string refusal = "was installed from the relative path '" + legacy + "'";
    const auto lines = testing::log_lines(root.path());
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const base::Json& line) {
      return line["fields"].value("message", "").find(refusal) != std::string::npos;
    })) << "the daily update was not refused";
    EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"my-plugin"});
  }
}

// The running processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto pid = static_cast<pid_t>(std::stol(name));
    const std::string nul(1, '\0');
    if ((nul + env).find(nul + entry + nul) != std::string::npos && !fakes::process_ended(pid)) out.push_back(pid);
  }
  return out;
}

// Whether a process other than `self` (git, or what it started) carries `entry`.
bool others_with_env(pid_t self, const std::string& entry) {
  for (pid_t pid : processes_with_env(entry))
    if (pid != self) return true;
  return false;
}

// An update killed at its swap: the plugin stays installed (the old or
// the new), its skills list, the next start clears what was staged, and the
// next update works.
TEST_F(PluginCommandTest, AnUpdateKilledAtItsSwapLeavesThePluginInstalled) {
  const fs::path repo = make_repo("demo", {{"plugin.json", R"({"name":"demo","version":"1.0.0"})"},
                                           {"skills/hello/SKILL.md", "---\nname: hello\ndescription: Hi\n---\nHi.\n"}});
  ASSERT_EQ(nuvex({"install", repo.string()}).status, 0);
  commit(repo, {{"plugin.json", R"({"name":"demo","version":"2.0.0"})"}});

  const fs::path mark = root.path() / "stopped";
  fakes::LineChild update(root.path(), {"plugin", "update", "demo"},
                          fakes::pause_shim_env(mark, {{"PAUSE_SHIM_RENAME_OF", "/.agents/plugins/demo"}}));
  ASSERT_TRUE(fakes::stopped_by_shim(mark));
  update.kill();

  auto listed = testing::run_nuvex(root.path(), {"skills", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find((plugins() / "demo" / "skills" / "hello").string()), std::string::npos) << listed.out;
  EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"demo"}) << "a staging folder stayed";
  auto again = nuvex({"update", "demo"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("\u2713 Updated open-plugins plugin 'demo' (2.0.0)\n")) << again.out;
}

// Ctrl-C or a `kill` while git waits on a host that accepted and went
// silent: git and what it started end with the program, what was staged
// goes, and the installed plugins stay as they were.
TEST_F(PluginCommandTest, AnInterruptedCloneLeavesNoGitAndNothingStaged) {
  fakes::SilentListener host;
  const std::string url = host.origin() + "/x.git";
  const fs::path installed = plugins() / "demo";
  fakes::write_file(installed / "keep.txt", "installed");
  ASSERT_TRUE(plugins::write_install_metadata(installed, url, "open-plugins", false, std::nullopt));
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  const struct {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{"plugin", "install", url}, SIGINT},
      {{"plugin", "update", "demo"}, SIGINT},
      {{"plugin", "install", url}, SIGTERM},
      {{"plugin", "update", "demo"}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.signal));
    // Git inherits the marker, which tells its processes from any other test's.
    const std::string marker = root.path().string() + "/" + c.args[1] + std::to_string(c.signal);
    const std::string probe = "NUVEX_CLONE_PROBE=" + marker;
    auto child = base::Child::spawn(
        testing::nuvex_child_spec(root.path(), c.args, {{"TMPDIR", tmp.string()}, {"NUVEX_CLONE_PROBE", marker}}));
    ASSERT_TRUE(child) << child.error().message();
    const auto git_running = [&] { return others_with_env(child->pid(), probe); };
    ASSERT_TRUE(fakes::eventually(git_running, std::chrono::seconds(30))) << "git never started";
    ::kill(child->pid(), c.signal);
    auto status = child->wait({}, base::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(status) << "nuvex did not end";
    EXPECT_EQ(status->signal, c.signal) << status->to_string();
    const bool git_gone = fakes::eventually([&] { return processes_with_env(probe).empty(); });
    EXPECT_TRUE(git_gone) << "git outlived the interrupt";
    for (pid_t pid : processes_with_env(probe)) ::kill(pid, SIGKILL);
    EXPECT_EQ(fakes::list_dir(tmp), std::vector<std::string>{}) << "the clone's staging folder stayed";
    EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"demo"}) << "a staging folder stayed";
    EXPECT_EQ(fakes::read_file(installed / "keep.txt"), "installed");
  }
}

// Ctrl-C while a run's skill search waits on a plugin's daily update: the
// reply is interrupted and the update with it, at once rather than at the
// update's time limit, leaving no git, nothing staged and the plugin as it was.
TEST_F(PluginCommandTest, CtrlCDuringARunsAutomaticUpdateEndsTheClone) {
  fakes::SilentListener host;
  const fs::path installed = plugins() / "demo";
  fakes::write_file(installed / "skills" / "x" / "SKILL.md", "---\nname: x\ndescription: d\n---\nbody\n");
  ASSERT_TRUE(plugins::write_install_metadata(installed, host.origin() + "/x.git", "open-plugins", true, std::nullopt));
  const std::string marker = root.path().string() + "/run";
  const std::string probe = "NUVEX_CLONE_PROBE=" + marker;
  testing::EnvList env = testing::model_env(host.origin());
  env.emplace_back("NUVEX_CLONE_PROBE", marker);
  auto child = base::Child::spawn(testing::nuvex_child_spec(root.path(), {"run", "--no-session", "-t", "hi"}, env));
  ASSERT_TRUE(child) << child.error().message();
  const auto git_running = [&] { return others_with_env(child->pid(), probe); };
  ASSERT_TRUE(fakes::eventually(git_running, std::chrono::seconds(30))) << "git never started";
  ::kill(child->pid(), SIGINT);
  const bool git_gone = fakes::eventually([&] { return !git_running(); });
  EXPECT_TRUE(git_gone) << "git outlived the interrupt";
  auto status = child->wait({}, base::Clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(status) << "nuvex did not end";
  EXPECT_FALSE(status->success()) << status->to_string();
  for (pid_t pid : processes_with_env(probe))
    if (pid != child->pid()) ::kill(pid, SIGKILL);
  EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"demo"}) << "a staging folder stayed";
  EXPECT_EQ(fakes::list_dir(installed / "skills"), std::vector<std::string>{"x"});
}

TEST(PluginInstallDetailsTest, TextFromTheRepositoryCannotStyleTheTerminal) {
  plugins::PluginInstall install;
  install.source = "/src";
  install.path = "/plugins/demo";
  install.skills = {
      {"demo:\x1b]0;title\x07"
       "evil\x1b[2J",
       "/p"}};
  EXPECT_EQ(plugin_command::plugin_install_details(install),
            "  Source: /src\n  Location: /plugins/demo\n  Imported skills:\n    - demo:evil\n");
}

}  // namespace
}  // namespace nuvex::cli
