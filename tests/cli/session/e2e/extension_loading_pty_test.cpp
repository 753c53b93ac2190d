// The chat at a terminal while an extension hangs in its handshake: the
// prompt stays usable, and leaving does not wait for the extension.

#include <gtest/gtest.h>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/pty.hpp"

namespace nuvex::cli {
namespace {

class StuckExtension : public LoopbackModel {
 protected:
  fakes::PtyProcess session_with_stuck_extension() {
    testing::EnvList env = model_env();
    for (auto& [name, value] : mute_.env()) env.emplace_back(name, value);
    return fakes::PtyProcess(testing::nuvex_pty_options(
        root_.path(), {"session", "--no-profile", "--with-extension", NUVEX_FAKE_MCP_SERVER}, env));
  }

  // Answers nothing, not even the handshake.
  fakes::FakeMcpScript mute_{base::Json{{"mode", "mute"}}};
};

TEST_F(StuckExtension, AnEmptyLineGivesThePromptBackAndLeavingEndsTheHandshake) {
  auto pty = session_with_stuck_extension();
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
  // The server holds the first request of the handshake.
  for (int i = 0; i < 500 && mute_.received().empty(); ++i) pty.read_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(mute_.received().empty()) << pty.output();

  // Each empty line is read and the prompt comes back, the handshake still
  // pending.
  for (int i = 0; i < 2; ++i) {
    pty.write("\r");
    ASSERT_TRUE(pty.expect("Enter to send")) << "empty line " << i << " waited:\n" << pty.output();
  }
  EXPECT_EQ(pty.output().find("waiting for extensions"), std::string::npos) << pty.output();

  pty.write("/exit\r");
  EXPECT_TRUE(pty.expect("session closed")) << pty.output();
  auto status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pty.output();
}

}  // namespace
}  // namespace nuvex::cli
