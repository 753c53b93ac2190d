// Slash commands typed into `nuvex session` as a whole process, the chat
// reading its lines from a pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/session/e2e/loopback_model.hpp"

namespace nuvex::cli {
namespace {

class SlashCommandsRun : public LoopbackModel {};

TEST_F(SlashCommandsRun, NewAndModeCarryOnInAFreshStoredSession) {
  auto run = shell("printf 'hello\\n/new\\n/mode chat\\n/model\\n/exit\\n' | \"$NUVEX\" session --no-profile");
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  auto stored = sessions();
  ASSERT_EQ(stored.size(), 2u);
  std::ranges::sort(stored, {}, &session::Session::message_count);
  const auto& fresh = stored[0];
  const auto& first = stored[1];
  EXPECT_EQ(first.message_count, 2u);
  EXPECT_EQ(fresh.message_count, 0u);
  EXPECT_EQ(fresh.name, "CLI Session");
  EXPECT_EQ(fresh.provider_name, "openai");
  EXPECT_EQ(fresh.nuvex_mode, conversation::NuvexMode::Chat);
  EXPECT_EQ(first.nuvex_mode, conversation::NuvexMode::Auto);

  EXPECT_NE(run.out.find("Started a new session · " + fresh.id), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Nuvex mode set to 'chat'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Current session model: 'gpt-4o' (provider 'openai')"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("session closed · " + fresh.id), std::string::npos) << run.out;
}

TEST_F(SlashCommandsRun, ASettingThatCannotBeSavedIsReportedAndTheChatGoesOn) {
  // A folder where the settings' lock file goes: every save fails, even for root.
  std::filesystem::create_directories(root_.path() / "config" / "config.yaml.lock");
  auto run = shell("printf '/mode approve\\nhello\\n/exit\\n' | \"$NUVEX\" session --no-profile",
                   {{"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("error: Nuvex mode set to 'approve' for this session only, as it could not be saved: "
                         "Failed to lock config file: Is a directory"),
            std::string::npos)
      << run.out;
  // The next line was still read and answered, in the mode just set.
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].nuvex_mode, conversation::NuvexMode::Approve);
  EXPECT_EQ(stored[0].message_count, 2u);
}

}  // namespace
}  // namespace nuvex::cli
