#include <gtest/gtest.h>

#include "cli/session/slash_commands.hpp"
#include "slash_fixture.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using conversation::Message;
using InstalledSkill = nuvex::skills::InstalledSkill;

class CompactCommand : public SlashTest {
 protected:
  CompactCommand() { cli().push_message(Message::user().with_text("a long talk")); }
};

TEST_F(CompactCommand, AnsweredNoSendsNothing) {
  TerminalStdin keys("n");
  const auto shown = handle(input::Compact{});
  EXPECT_NE(shown.out.find("Compaction cancelled.\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.err.find("Are you sure you want to compact this conversation?"), std::string::npos) << shown.err;
  EXPECT_EQ(cli().messages().size(), 1u);
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(CompactCommand, CtrlCAtTheQuestionCancelsToo) {
  TerminalStdin keys("\x03");
  EXPECT_NE(handle(input::Compact{}).out.find("Compaction cancelled."), std::string::npos);
  EXPECT_EQ(cli().messages().size(), 1u);
}

TEST_F(CompactCommand, AnsweredYesAppendsTheCompactRequestForTheAgent) {
  TerminalStdin keys("\r");  // the preset answer is yes
  const auto shown = handle(input::Compact{});
  EXPECT_EQ(shown.out.find("cancelled"), std::string::npos) << shown.out;
  ASSERT_GE(cli().messages().size(), 2u);
  EXPECT_EQ(cli().messages().messages()[1].role, conversation::Role::User);
  EXPECT_EQ(cli().messages().messages()[1].as_concat_text(), "/compact");
}

TEST_F(CompactCommand, WithoutATerminalTheQuestionFailsAloneAndTheLoopGoesOn) {
  const auto shown = handle(input::Compact{});
  EXPECT_NE(shown.out.find("error: "), std::string::npos) << shown.out;
  EXPECT_EQ(cli().messages().size(), 1u);
}

TEST_F(CompactCommand, AProviderKeepingItsOwnContextRefusesWithoutAsking) {
  provider->own_context = true;
  const auto shown = handle(input::Compact{});
  EXPECT_NE(shown.out.find("/compact is not available for provider 'scripted' because it manages its own "
                           "conversation context"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(cli().messages().size(), 1u);
}

class Skills : public SlashTest {};

TEST_F(Skills, NoInstalledSkillsSaysSo) {
  // Discovery always finds the built-in skills; a source that finds nothing
  // stands in for a build without them.
  nuvex::skills::set_installed_skills_source(
      {.list = [](const std::filesystem::path&) { return std::vector<InstalledSkill>{}; }, .load = {}});
  EXPECT_EQ(handle(input::ListSkills{}).out, "No skills available.\n");
  nuvex::skills::set_installed_skills_source({});
}

TEST_F(Skills, TheTableIsSortedByNameAndNamesWhereEachSkillLives) {
  const std::string table = skills_table(
      {{"zeta", "last one", "", {}, false, false, std::nullopt, {}},
       {"alpha", "from the build", "", {}, true, true, std::nullopt, {}},
       {"mid", "for me", "", {}, false, true, std::nullopt, {}}},
      std::nullopt);
  EXPECT_EQ(table,
            "+-------+----------+----------------+\n"
            "| Skill | Location | Description    |\n"
            "+=======+==========+================+\n"
            "| alpha | built-in | from the build |\n"
            "+-------+----------+----------------+\n"
            "| mid   | global   | for me         |\n"
            "+-------+----------+----------------+\n"
            "| zeta  | project  | last one       |\n"
            "+-------+----------+----------------+");
}

TEST_F(Skills, LoadingSendsOneRequestNamingEverySkill) {
  EXPECT_EQ(load_skills_request({"pdf", "git tools"}),
            "Use the load_skill tool to load the following skills: \"pdf\", \"git tools\".");
  handle(input::LoadSkills{{"pdf", "git tools"}});
  ASSERT_GE(cli().messages().size(), 1u);
  EXPECT_EQ(cli().messages().messages()[0].as_concat_text(),
            "Use the load_skill tool to load the following skills: \"pdf\", \"git tools\".");
  ASSERT_EQ(provider->calls().size(), 1u);
  // The turn adds its context after the text.
  EXPECT_TRUE(provider->calls()[0].messages.back().as_concat_text().starts_with(
      cli().messages().messages()[0].as_concat_text()));
}

class History : public SlashTest {};

TEST_F(History, ARestoredConversationIsShownWithItsCount) {
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("first question"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_text("first answer"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("/status"), {}));
  ASSERT_TRUE(sessions->add_message(session.id, Message::assistant().with_text("**Session status**\n"), {}));
  // One block per message, the user's under the prompt mark.
  EXPECT_EQ(printed([&] { cli().render_message_history(); }).out,
            "\n  ↻ 4 messages restored\n> first question\n\nfirst answer\n\n> /status\n\n**Session status**\n\n");
}

TEST_F(History, AnEmptyConversationPrintsNothing) {
  EXPECT_EQ(printed([&] { cli().render_message_history(); }).out, "");
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
