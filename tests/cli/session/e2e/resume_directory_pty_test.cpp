// Resuming at a terminal a session that was started in another directory:
// the question, and what each answer does.

#include <gtest/gtest.h>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/pty.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

class ResumeElsewhere : public LoopbackModel {
 protected:
  // A stored session whose directory is `dir`.
  std::string session_in(const fs::path& dir) {
    auto manager = session::SessionManager::create(root_.path() / "data");
    EXPECT_TRUE(manager);
    auto created = manager->create_session(dir, "CLI Session", session::SessionType::User,
                                           conversation::NuvexMode::Auto, base::CancellationToken());
    EXPECT_TRUE(created);
    return created->id;
  }

  fakes::PtyProcess resume(const std::string& id) {
    fakes::PtyProcess::Options options;
    options.argv = {NUVEX_BINARY, "session", "--resume", "--session-id", id, "--no-profile"};
    options.env = model_env();
    options.env.insert(options.env.end(), {{"NUVEX_PATH_ROOT", root_.path().native()},
                                           {"HOME", (root_.path() / "home").native()},
                                           {"NUVEX_DISABLE_KEYRING", "1"},
                                           {"NO_COLOR", "1"}});
    options.env_remove = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "NUVEX_MODE"};
    return fakes::PtyProcess(options);
  }

  static constexpr std::string_view kQuestion = "Do you want to switch back to the original working directory?";
};

TEST_F(ResumeElsewhere, NoStaysAndYesToAMissingDirectorySaysSo) {
  fakes::TempDir elsewhere;
  const fs::path gone = elsewhere.path() / "gone";
  fs::create_directories(gone);
  const std::string id = session_in(gone);

  {
    auto pty = resume(id);
    ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
    EXPECT_NE(pty.output().find("The original working directory of this session was set to " + gone.native()),
              std::string::npos)
        << pty.output();
    pty.write("n");
    ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
    pty.write("/exit\r");
    EXPECT_EQ(pty.wait(), 0) << pty.output();
    EXPECT_EQ(pty.output().find("no longer exists"), std::string::npos);
  }

  fs::remove(gone);
  auto pty = resume(id);
  ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
  pty.write("y");
  ASSERT_TRUE(pty.expect("Cannot switch to original working directory - " + gone.native() + " no longer exists"))
      << pty.output();
  // The session goes on where the process is.
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
  pty.write("/exit\r");
  EXPECT_EQ(pty.wait(), 0) << pty.output();
}

}  // namespace
}  // namespace nuvex::cli
