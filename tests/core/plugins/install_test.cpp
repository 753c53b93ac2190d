#include "core/plugins/install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "base/time.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/silent_listener.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs git in `dir` with a fixed identity; the test fails on a git error.
class PluginInstallTest : public fakes::SettingsRootTest {
 protected:
  fs::path plugins() const { return config::Paths::shared_plugins_dir(); }

  // A repository holding `files`, committed.
  fs::path make_repo(const std::string& name, const fakes::RepoFiles& files) {
    return fakes::make_git_repo(repos / name, files);
  }
  void commit(const fs::path& repo, const fakes::RepoFiles& files) { fakes::commit_files(repo, files); }
  fs::path demo_repo() {
    return make_repo("demo", {{"plugin.json", R"({"name":"demo","version":"1.0.0"})"},
                              {"skills/hello/SKILL.md", "---\nname: hello\ndescription: Hi\n---\nSay hi.\n"}});
  }

  fakes::TempDir repos{"nuvex-repos"};
};

TEST_F(PluginInstallTest, InstallsFromALocalRepositoryByPathAndByFileUrl) {
  const fs::path repo = demo_repo();
  auto install = install_plugin_with_options(repo.string(), false);
  ASSERT_TRUE(install) << install.error().full_message();
  EXPECT_EQ(install->name, "demo");
  EXPECT_EQ(install->path, plugins() / "demo");
  ASSERT_EQ(install->skills.size(), 1u);
  EXPECT_EQ(install->skills[0].name, "demo:hello");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / ".nuvex-plugin-install.json"),
            "{\n  \"source\": \"" + repo.string() +
                "\",\n  \"source_type\": \"git\",\n  \"format\": \"open-plugins\",\n  \"auto_update\": false,\n"
                "  \"last_update_check\": null\n}");
  EXPECT_TRUE(fs::is_directory(plugins() / "demo" / ".git"));

  auto again = install_plugin_with_options(repo.string(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Plugin 'demo' is already installed at " + (plugins() / "demo").string());

  const fs::path other = make_repo("other", {{"plugin.json", R"({"name":"other"})"}});
  const auto before = std::chrono::system_clock::now();
  auto by_url = install_plugin_with_options("file://" + other.string(), true);
  ASSERT_TRUE(by_url) << by_url.error().full_message();
  const auto metadata = read_install_metadata(plugins() / "other");
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->auto_update);
  ASSERT_TRUE(metadata->last_update_check);
  EXPECT_GE(*metadata->last_update_check, before);
  EXPECT_EQ(metadata->source, "file://" + other.string());
}

// What git would read as a path relative to its current folder.
TEST(PluginSourceTest, RelativeLocalPathsAreToldFromAddresses) {
  const struct {
    const char* source;
    bool relative;
  } cases[] = {
      {"./my-plugin", true},
      {"my-plugin", true},
      {"../up/my-plugin", true},
      {"sub/dir:with-colon", true},  // a slash before the colon: a path
      {"./a://b", true},             // no scheme before "://"
      {"/abs/my-plugin", false},
      {"file:///abs/my-plugin", false},
      {"https://host/x.git", false},
      {"git+ssh://host/x.git", false},
      {"git@host:owner/x.git", false},  // scp-like ssh
      {"host:x.git", false},
      {"ext::sh -c x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relative_local_source(c.source), c.relative) << c.source;
}

TEST_F(PluginInstallTest, InstallFailuresChangeNothing) {
  const fs::path neither = make_repo("neither", {{"README.md", "nothing to install"}});
  const fs::path bad_name = make_repo("bad", {{"plugin.json", R"({"name":"Bad_Name"})"},
                                              {"gemini-extension.json", R"({"name":"bad","version":"1"})"},
                                              {"skills/a/SKILL.md", "A"}});
  const fs::path marker = repos / "ext-ran";
  // The user's own git settings allow the ext transport; the clone still must not.
  fakes::write_file(fakes::SettingsRoot::home() / ".gitconfig", "[protocol \"ext\"]\n\tallow = always\n");
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"  \t", "Plugin source URL must not be empty"},
      {neither.string(), "No supported plugin format found"},
      // the open-plugins refusal is final: the Gemini installer is not tried
      {bad_name.string(), "Invalid Open Plugins name 'Bad_Name'"},
      {(repos / "missing").string(), "Failed to clone plugin repository: fatal: repository '"},
      // the ext transport would run a command
      {"ext::sh -c touch% " + marker.string(), "Failed to clone plugin repository: "},
  };
  for (const auto& c : cases) {
    auto install = install_plugin_with_options(c.url, false);
    ASSERT_FALSE(install) << c.url;
    EXPECT_TRUE(install.error().message().starts_with(c.error)) << c.url << ": " << install.error().message();
    EXPECT_FALSE(fs::exists(plugins()) && !fakes::list_dir(plugins()).empty()) << c.url;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PluginInstallTest, ACloneThatNeverEndsIsCutOffAtItsTimeLimit) {
  fakes::TempDir bin{"nuvex-fake-git"};
  fakes::write_script(bin / "git", "sleep 600 &\nexec sleep 600");
  const std::string path = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testing::ScopedEnv env("PATH", path.c_str());
  auto cloned = clone_git_repo("/nowhere", repos / "checkout", seconds(1));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().message(), "Failed to clone plugin repository: git clone timed out after 1s");
}

TEST_F(PluginInstallTest, GitGetsNoSecretsAndNoTerminalPrompt) {
  fakes::TempDir bin{"nuvex-fake-git"};
  const fs::path seen = repos / "env";
  fakes::write_script(bin / "git", "env > '" + seen.string() + "'\nexit 3");
  const std::string path = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testing::ScopedEnv env("PATH", path.c_str());
  testing::ScopedEnv secret("OPENAI_API_KEY", "sk-test-secret");
  auto cloned = clone_git_repo("/nowhere", repos / "checkout", seconds(30));
  ASSERT_FALSE(cloned);
  const std::string text = fakes::read_file(seen);
  EXPECT_NE(text.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(text.find("sk-test-secret"), std::string::npos);
}

TEST_F(PluginInstallTest, UpdateReplacesThePluginWithTheNewCommit) {
  const fs::path repo = demo_repo();
  ASSERT_TRUE(install_plugin_with_options(repo.string(), false));
  fakes::write_file(plugins() / "demo" / "local-change.txt", "mine");
  commit(repo, {{"plugin.json", R"({"name":"demo","version":"2.0.0"})"}, {"skills/new/SKILL.md", "New"}});

  auto updated = update_plugin("demo");
  ASSERT_TRUE(updated) << updated.error().full_message();
  EXPECT_EQ(updated->version, "2.0.0");
  EXPECT_EQ(updated->path, plugins() / "demo");
  ASSERT_EQ(updated->skills.size(), 2u);
  EXPECT_EQ(updated->skills[1].name, "demo:new");
  EXPECT_EQ(updated->skills[1].path, plugins() / "demo" / "skills" / "new");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "new" / "SKILL.md"), "---\nname: demo:new\n---\nNew\n");
  EXPECT_FALSE(fs::exists(plugins() / "demo" / "local-change.txt"));
  EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"demo"});
  const auto metadata = read_install_metadata(plugins() / "demo");
  ASSERT_TRUE(metadata && metadata->last_update_check);
  EXPECT_FALSE(metadata->auto_update);
}

TEST_F(PluginInstallTest, UpdateRefusals) {
  const fs::path repo = demo_repo();
  ASSERT_TRUE(install_plugin_with_options(repo.string(), false));
  fakes::write_file(plugins() / "hand-made" / "plugin.json", "{}");
  fakes::write_file(plugins() / "copied" / ".nuvex-plugin-install.json",
                    R"({"source":"/x","source_type":"local","format":"gemini"})");
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {" ", "Plugin name must not be empty"},
      {"absent", "Plugin 'absent' is not installed"},
      {"hand-made",
       "Plugin at " + (plugins() / "hand-made").string() + " does not contain install metadata and cannot be updated"},
      {"copied", "Plugin 'copied' was installed from 'local' and cannot be updated with this command"},
  };
  for (const auto& c : cases) {
    auto updated = update_plugin(c.name);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().message(), c.error);
  }

  // The repository now names another plugin: the installed one stays.
  commit(repo, {{"plugin.json", R"({"name":"renamed"})"}});
  auto renamed = update_plugin("demo");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "Updated plugin name 'renamed' does not match installed plugin 'demo'");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "plugin.json"), R"({"name":"demo","version":"1.0.0"})");
  EXPECT_EQ(fakes::list_dir(plugins()), (std::vector<std::string>{"copied", "demo", "hand-made"}));
}

TEST_F(PluginInstallTest, ReplacingPutsTheOldPluginBackWhenTheSecondRenameFails) {
  fakes::write_file(plugins() / "demo" / "old.txt", "old");
  auto swapped = replace_plugin_dir(plugins() / "does-not-exist", plugins() / "demo");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "old.txt"), "old");
  EXPECT_EQ(fakes::list_dir(plugins()), std::vector<std::string>{"demo"});
}

TEST_F(PluginInstallTest, AutomaticUpdatesRunOnceADay) {
  const fs::path repo = demo_repo();
  ASSERT_TRUE(install_plugin_with_options(repo.string(), true));
  const fs::path other = make_repo("manual", {{"plugin.json", R"({"name":"manual"})"}});
  ASSERT_TRUE(install_plugin_with_options(other.string(), false));
  const auto checked = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(write_install_metadata(plugins() / "demo", repo.string(), "open-plugins", true, checked));
  commit(repo, {{"plugin.json", R"({"name":"demo","version":"2.0.0"})"}});

  EXPECT_TRUE(auto_update_plugins_at_root(plugins(), checked + seconds(86399)).empty());
  EXPECT_EQ(read_install_metadata(plugins() / "demo")->last_update_check, checked);

  const auto now = checked + seconds(86400);
  auto results = auto_update_plugins_at_root(plugins(), now);
  ASSERT_EQ(results.size(), 1u) << "the plugin without auto_update is never updated";
  EXPECT_EQ(results[0].name, "demo");
  ASSERT_TRUE(results[0].result) << results[0].result.error().full_message();
  EXPECT_EQ(results[0].result->version, "2.0.0");
  EXPECT_EQ(read_install_metadata(plugins() / "demo")->last_update_check, now);

  // The repository vanished: the check is recorded, the error returned and
  // the installed files kept.
  fs::remove_all(repo);
  const auto later = now + seconds(86400);
  auto failed = auto_update_plugins_at_root(plugins(), later);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_FALSE(failed[0].result);
  EXPECT_TRUE(failed[0].result.error().message().starts_with("Failed to clone plugin repository: "));
  EXPECT_EQ(read_install_metadata(plugins() / "demo")->last_update_check, later);
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "plugin.json"), R"({"name":"demo","version":"2.0.0"})");
  EXPECT_TRUE(auto_update_plugins_at_root(plugins(), later + seconds(60)).empty()) << "retried only a day later";
}

// A repository's file with holes (git links a local repository's objects
// into the clone) takes no more room installed than in the checkout.
TEST_F(PluginInstallTest, AFileWithHolesStaysSmallInstalled) {
  const fs::path repo = make_repo("sparse", {{"plugin.json", R"({"name":"sparse"})"}});
  const fs::path holes = repo / ".git" / "objects" / "pack" / "holes";
  fakes::write_file(holes, "data");
  fs::resize_file(holes, std::uintmax_t{1} << 30);
  auto install = install_plugin_with_options(repo.string(), false);
  ASSERT_TRUE(install) << install.error().full_message();
  struct stat st {};
  ASSERT_EQ(::stat((plugins() / "sparse" / ".git" / "objects" / "pack" / "holes").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// Ctrl-C during a reply reaches a daily update that the skill search runs
// through the interrupt's token: git waiting on a silent host is ended at
// once, not at the update's time limit, nothing staged stays, the plugin
// stays as it was, and the plugins after it are not tried.
TEST_F(PluginInstallTest, AnInterruptEndsAnAutomaticUpdateAtOnce) {
  fakes::SilentListener host;
  const std::string url = host.origin() + "/x.git";
  for (const char* name : {"a", "b"}) {
    fakes::write_file(plugins() / name / "keep.txt", name);
    ASSERT_TRUE(write_install_metadata(plugins() / name, url, "open-plugins", true, std::nullopt));
  }
  // git inherits the marker, which tells its processes from any other test's.
  const std::string marker = repos.path().string();
  testing::ScopedEnv probe("NUVEX_CLONE_PROBE", marker.c_str());
  const auto git_running = [&] {
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || name == std::to_string(::getpid()))
        continue;
      std::ifstream in(proc.path() / "environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (env.find("NUVEX_CLONE_PROBE=" + marker + '\0') != std::string::npos &&
          !fakes::process_ended(static_cast<pid_t>(std::stol(name))))
        return true;
    }
    return false;
  };
  std::thread interrupter([&] {
    if (fakes::eventually(git_running, std::chrono::seconds(30))) base::deliver_interrupt();
  });
  auto results = auto_update_plugins_at_root(plugins(), std::chrono::system_clock::now(), seconds(45));
  interrupter.join();
  ASSERT_EQ(results.size(), 1u) << "the update after the interrupt was tried";
  ASSERT_FALSE(results[0].result);
  EXPECT_EQ(results[0].result.error().message(), "Failed to clone plugin repository: interrupted");
  EXPECT_TRUE(fakes::eventually([&] { return !git_running(); }));
  EXPECT_EQ(fakes::list_dir(plugins()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fakes::read_file(plugins() / "a" / "keep.txt"), "a");
}

}  // namespace
}  // namespace nuvex::plugins
