#include "core/tools/developer/shell_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::developer {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(ShellSelection, PicksTheShellAndItsDisplayName) {
  const fakes::TempDir dir("nuvex-shell-select");
  fakes::write_script(dir / "with" / "bash", "exit 0");
  fs::create_directories(dir / "without");
  const ScopedEnv login_shell("SHELL", "/bin/zsh");
  const struct {
    const char* nuvex_shell;
    fs::path path;
    std::string shell;
    std::string display;
  } cases[] = {
      {nullptr, dir / "with", "bash", "bash"},
      {nullptr, dir / "without", "sh", "sh"},
      {"/opt/homebrew/bin/fish", dir / "without", "/opt/homebrew/bin/fish", "fish"},
      {"/bin/zsh", dir / "with", "/bin/zsh", "zsh"},
      {"/usr/bin/", dir / "with", "/usr/bin/", "/usr/bin/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    const ScopedEnv chosen("NUVEX_SHELL", c.nuvex_shell);
    const ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(unix_shell(), c.shell);
    EXPECT_EQ(shell_display_name(), c.display);
  }
}

TEST(ShellSelection, ProbeCommandFollowsTheShellsStem) {
  const fakes::TempDir dir("nuvex-shell-select");
  const ShellHost plain{dir / "no-marker"};
  const ShellHost sandboxed{dir / "flatpak-info"};
  fakes::write_file(sandboxed.flatpak_marker, "[Application]\n");
  const std::string nu = "print ($env.PATH | str join (char esep))";
  const struct {
    std::string shell;
    std::string command;
  } cases[] = {
      {"bash", "echo $PATH"},   {"/usr/local/bin/nu", nu},
      {"/opt/bin/Nushell", nu}, {"/usr/bin/nushell-beta", "echo $PATH"},
      {"nu.exe", nu},           {"", "echo $PATH"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_path_command(c.shell), c.command) << c.shell;

  EXPECT_EQ(login_probe_argv("bash", plain), (std::vector<std::string>{"bash", "-l", "-i", "-c", "echo $PATH"}));
  EXPECT_EQ(
      login_probe_argv("/bin/zsh", sandboxed),
      (std::vector<std::string>{"flatpak-spawn", "--host", "--watch-bus", "/bin/zsh", "-l", "-i", "-c", "echo $PATH"}));
}

TEST(ShellSelection, LastNonEmptyLineOfTheProbesOutput) {
  const struct {
    std::string output;
    std::optional<std::string> path;
  } cases[] = {
      {"Welcome!\n/usr/local/bin:/usr/bin\n\n   \n", "/usr/local/bin:/usr/bin"},
      {"\r\n  /opt/bin:/bin  \r\n", "/opt/bin:/bin"},
      {"/only", "/only"},
      {"", std::nullopt},
      {" \n\t\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_non_empty_line(c.output), c.path) << c.output;
}

// The probe run for real, with stand-in shells and a HOME whose start-up file
// the user's bash reads.
class LoginProbe : public ::testing::Test {
 protected:
  LoginProbe() { fs::create_directories(dir / "home"); }

  fakes::TempDir dir{"nuvex-login-probe"};
  ScopedEnv home{"HOME", (dir / "home").c_str()};
  ShellHost host{dir / "no-marker"};
};

TEST_F(LoginProbe, ReadsThePathAfterTheStartUpFilesBanner) {
  fakes::write_file(dir / "home" / ".bash_profile",
                    "echo 'Welcome to this machine'\nexport PATH=/from/profile:$PATH\n");
  const ScopedEnv shell("NUVEX_SHELL", "bash");
  auto path = resolve_login_shell_path(host);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/from/profile:")) << *path;
}

TEST_F(LoginProbe, GivesNothingForAFailingOrSilentShellAndGoesThroughFlatpak) {
  const fs::path bin = dir / "bin";
  fakes::write_script(bin / "failing-sh", "echo /x/bin; exit 1");
  fakes::write_script(bin / "silent-sh", "echo '   '");
  fakes::write_script(bin / "flatpak-spawn", "echo banner; echo \"$*\"");
  {
    const ScopedEnv shell("NUVEX_SHELL", (bin / "failing-sh").c_str());
    EXPECT_EQ(resolve_login_shell_path(host), std::nullopt);
  }
  {
    const ScopedEnv shell("NUVEX_SHELL", (bin / "silent-sh").c_str());
    EXPECT_EQ(resolve_login_shell_path(host), std::nullopt);
  }
  const ScopedEnv shell("NUVEX_SHELL", "/bin/zsh");
  const ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  fakes::write_file(dir / "flatpak-info", "");
  EXPECT_EQ(resolve_login_shell_path(ShellHost{dir / "flatpak-info"}),
            "--host --watch-bus /bin/zsh -l -i -c echo $PATH");
}

TEST_F(LoginProbe, AHangingStartUpFileCostsFiveSecondsAndItsWholeSession) {
  // The sleep is the shell's child: killing only the shell would leave it.
  fakes::write_file(dir / "home" / ".bash_profile", "echo \"$$\" > \"$HOME/pid\"\nsleep 30\n");
  const ScopedEnv shell("NUVEX_SHELL", "bash");
  EXPECT_EQ(resolve_login_shell_path(host), std::nullopt);
  const pid_t probe = std::stoi(fakes::read_file(dir / "home" / "pid"));
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(probe); }));
}

}  // namespace
}  // namespace nuvex::tools::developer
