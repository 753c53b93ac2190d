#include "core/plugins/trust.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { fakes::write_file(path, text); }

class TrustTest : public fakes::SettingsRootTest {
 protected:
  fs::path plugin() const { return project.path() / ".agents" / "plugins" / "guard"; }
  void SetUp() override { write(plugin() / "hooks" / "hooks.json", R"({"hooks":{}})"); }
  fakes::TempDir project{"nuvex-project"};
};

TEST_F(TrustTest, TrustIsRecordedPrivatelyAndLostOnAnyChange) {
  EXPECT_EQ(trust_state(project.path()), TrustState::Untrusted);
  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(trust_state(project.path()), TrustState::Trusted);

  struct stat st {};
  ASSERT_EQ(::stat(trusted_projects_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = base::parse_json(*base::read_file(trusted_projects_file()));
  ASSERT_TRUE(doc);
  const auto& entry = (*doc)[canonical_project(project.path()).string()];
  EXPECT_TRUE(entry["fingerprint"].get<std::string>().starts_with("sha256:"));
  EXPECT_TRUE(entry.contains("trusted_at"));

  write(plugin() / "hooks" / "hooks.json", R"({"hooks":{"Stop":[]}})");
  EXPECT_EQ(trust_state(project.path()), TrustState::Changed);
  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(trust_state(project.path()), TrustState::Trusted);

  // A settings file switching plugins on counts as a change as well.
  write(project_settings_path(project.path(), true), R"({"enabledPlugins":["guard"]})");
  EXPECT_EQ(trust_state(project.path()), TrustState::Changed);
}

TEST_F(TrustTest, TheFingerprintSeesLinksAsTextAndSkipsGit) {
  const auto before = project_fingerprint(project.path());
  write(plugin() / ".git" / "HEAD", "ref: x");
  EXPECT_EQ(project_fingerprint(project.path()), before);

  fs::create_symlink("/etc/passwd", plugin() / "link");
  const auto with_link = project_fingerprint(project.path());
  EXPECT_NE(with_link, before);
  fs::remove(plugin() / "link");
  fs::create_symlink("/etc/hostname", plugin() / "link");
  EXPECT_NE(project_fingerprint(project.path()), with_link);

  // A FIFO in the tree neither blocks nor is read.
  ASSERT_EQ(::mkfifo((plugin() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(project_fingerprint(project.path()));
}

TEST_F(TrustTest, APluginFolderThatIsALinkIsFollowed) {
  fakes::TempDir elsewhere{"nuvex-plugin"};
  write(elsewhere.path() / "hooks" / "hooks.json", "{}");
  fs::create_symlink(elsewhere.path(), project.path() / ".agents" / "plugins" / "linked");
  ASSERT_TRUE(trust_project(project.path()));
  write(elsewhere.path() / "hooks" / "hooks.json", R"({"hooks":{}})");
  EXPECT_EQ(trust_state(project.path()), TrustState::Changed);
}

TEST_F(TrustTest, ASameSizeRewriteIsSeen) {
  // Unchanged status lets the bytes go unread; a rewrite changes the status.
  write(plugin() / "run.sh", "echo aaaa");
  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(trust_state(project.path()), TrustState::Trusted);
  write(plugin() / "run.sh", "echo bbbb");
  EXPECT_EQ(trust_state(project.path()), TrustState::Changed);
}

TEST_F(TrustTest, TooMuchIsNeverTrusted) {
  write(plugin() / "big.bin", std::string((16 << 20) + 1, 'x'));
  EXPECT_EQ(project_fingerprint(project.path()), std::nullopt);
  EXPECT_FALSE(trust_project(project.path()));
  EXPECT_EQ(trust_state(project.path()), TrustState::Untrusted);
}

TEST_F(TrustTest, Texts) {
  const std::vector<DiscoveredPlugin> plugins = {{"b", "/x/b", PluginScope::Project},
                                                 {"a", "/x/a", PluginScope::Project}};
  const std::string dir = canonical_project(project.path()).string();
  EXPECT_EQ(trust_question(project.path(), plugins),
            "Trust the plugins in " + dir + "? They run commands and start MCP servers as you: a, b");
  EXPECT_EQ(trust_settings_question(project.path()),
            "Trust the plugin settings in " + dir + "? They choose which of your plugins run here.");
  EXPECT_EQ(trust_changed_notice(project.path()), "The plugins in " + dir + " changed since you trusted them.");

  base::log::Capture capture;
  note_untrusted_project(project.path(), plugins, true);
  note_untrusted_project(project.path(), plugins, true);
  std::vector<std::string> notes;
  for (const auto& r : capture.records())
    if (r.message.starts_with("Warning: untrusted")) notes.push_back(r.message);
  EXPECT_EQ(notes,
            std::vector<std::string>{"Warning: untrusted project plugins (a, b) and plugin settings skipped in " + dir +
                                     "; start nuvex in this folder interactively to trust them."});
}

}  // namespace
}  // namespace nuvex::plugins
