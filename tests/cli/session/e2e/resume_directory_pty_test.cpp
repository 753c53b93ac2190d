// Resuming at a terminal a session that was started in another directory:
// the question, and what each answer does.

#include <gtest/gtest.h>

#include "cli/session/e2e/loopback_model.hpp"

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
    return fakes::PtyProcess(testing::nuvex_pty_options(
        root_.path(), {"session", "--resume", "--session-id", id, "--no-profile"}, model_env()));
  }

  // Leaves at the first prompt; the loop's closing line shows it ended on
  // its own. (The exit status is not read: the process may still be
  // connecting extensions when it ends.)
  static void leave(fakes::PtyProcess& pty, const std::string& id) {
    ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
    pty.write("/exit\r");
    EXPECT_TRUE(pty.expect("session closed \u00b7 " + id)) << pty.output();
    pty.wait();
  }

  static constexpr std::string_view kQuestion = "Do you want to switch back to the original working directory?";
};

TEST_F(ResumeElsewhere, NoStaysAndYesMovesToTheSessionsDirectory) {
  fakes::TempDir elsewhere;
  const fs::path original = elsewhere.path() / "original";
  fs::create_directories(original);
  const std::string stays = session_in(original);
  const std::string moves = session_in(original);

  {
    auto pty = resume(stays);
    ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
    EXPECT_NE(pty.output().find("The original working directory of this session was set to " + original.native()),
              std::string::npos)
        << pty.output();
    pty.write("n");
    // The banner names the directory the session runs in.
    ASSERT_TRUE(pty.expect(stays + " \u00b7 " + fs::current_path().native())) << pty.output();
    leave(pty, stays);
  }

  auto pty = resume(moves);
  ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
  pty.write("y");
  ASSERT_TRUE(pty.expect(moves + " \u00b7 " + original.native())) << pty.output();
  leave(pty, moves);
}

}  // namespace
}  // namespace nuvex::cli
