#include <gtest/gtest.h>

#include <filesystem>

#include "cli/session/output/markdown.hpp"
#include "cli/session/output/tool_render.hpp"
#include "fakes/temp_dir.hpp"
#include "slash_fixture.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using conversation::NuvexMode;

class ModeCommand : public SlashTest {};

TEST_F(ModeCommand, AnyCaseNamesAModeForTheAgentTheSessionAndTheSettings) {
  const std::tuple<std::string, NuvexMode, std::string> cases[] = {
      {"AUTO", NuvexMode::Auto, "auto"},
      {"Smart_Approve", NuvexMode::SmartApprove, "smart_approve"},
      {"chat", NuvexMode::Chat, "chat"},
      {"aPProve", NuvexMode::Approve, "approve"},
  };
  for (const auto& [typed, mode, name] : cases) {
    const auto shown = handle(input::SetMode{typed});
    EXPECT_NE(shown.out.find("mode: Nuvex mode set to '" + name + "'"), std::string::npos) << shown.out;
    EXPECT_EQ(agent->nuvex_mode(), mode) << typed;
    EXPECT_EQ(stored(session.id).nuvex_mode, mode) << typed;
    EXPECT_EQ(config::Config::global().get_param<std::string>("NUVEX_MODE").value_or(""), name) << typed;
  }
  // The provider is told about each change.
  EXPECT_EQ(provider->mode_updates().size(), std::size(cases));
}

TEST_F(ModeCommand, AnUnknownNameIsReportedAsTypedAndChangesNothing) {
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, session.id));
  const auto shown = handle(input::SetMode{"Fast"});
  EXPECT_NE(shown.out.find("error: Invalid mode 'Fast'. Mode must be one of: auto, approve, smart_approve, chat"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Approve);
  EXPECT_EQ(stored(session.id).nuvex_mode, NuvexMode::Approve);
  EXPECT_FALSE(config::Config::global().get_param<std::string>("NUVEX_MODE"));
}

// A command's failure is printed and the chat goes on, whatever failed.
TEST_F(ModeCommand, ARefusingProviderIsReportedAndTheLoopGoesOn) {
  provider->refuse_mode = provider_types::ProviderError::server_error("no modes here");
  const auto shown = handle(input::SetMode{"chat"});
  EXPECT_NE(shown.out.find("error: "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("no modes here"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("Nuvex mode set to"), std::string::npos) << shown.out;
  EXPECT_FALSE(config::Config::global().get_param<std::string>("NUVEX_MODE"));
}

TEST_F(ModeCommand, ASettingThatCannotBeSavedIsReportedAndTheModeHoldsForTheSession) {
  // A folder where the settings' lock file goes: every save fails, even for root.
  const std::filesystem::path lock = config::Config::global().path() + ".lock";
  std::filesystem::create_directories(lock);
  const auto shown = handle(input::SetMode{"approve"});
  std::filesystem::remove(lock);
  EXPECT_NE(shown.out.find("error: Nuvex mode set to 'approve' for this session only, as it could not be saved: "
                           "Failed to lock config file: "),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Approve);
  EXPECT_EQ(stored(session.id).nuvex_mode, NuvexMode::Approve);
  EXPECT_FALSE(config::Config::global().get_param<std::string>("NUVEX_MODE"));

  // The next command works as ever.
  EXPECT_NE(handle(input::SetMode{"auto"}).out.find("Nuvex mode set to 'auto'"), std::string::npos);
  EXPECT_EQ(config::Config::global().get_param<std::string>("NUVEX_MODE").value_or(""), "auto");
}

// A mistyped settings file is the user's to mend: /mode says why it could
// not save, each time, and the file keeps its bytes.
TEST_F(ModeCommand, ASettingsFileThatDoesNotParseRefusesTheSaveAndIsKept) {
  const std::filesystem::path file = config::Config::global().path();
  const std::string typo = "NUVEX_MAX_TURNS: 3\nextensions:\n  dev:\n    enabled: true\n   type: builtin\n";
  fakes::write_file(file, typo);
  for (const char* mode : {"approve", "chat"}) {
    const auto shown = handle(input::SetMode{mode});
    EXPECT_NE(shown.out.find(std::string("error: Nuvex mode set to '") + mode +
                             "' for this session only, as it could not be saved: "),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("config file \"" + file.string() + "\" does not parse"), std::string::npos) << shown.out;
    EXPECT_EQ(fakes::read_file(file), typo);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
  }
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Chat);
}

class Toggles : public SlashTest {};

TEST_F(Toggles, ThemeTogglesCycleThroughAllThreeAndAreStored) {
  output::set_theme(output::Theme::Dark);
  std::string shown;
  for (int i = 0; i < 3; ++i) shown += handle(input::ToggleTheme{}).out;
  EXPECT_EQ(shown, "Switching to Ansi theme\nSwitching to Light theme\nSwitching to Dark theme\n");
  EXPECT_EQ(output::current_theme(), output::Theme::Dark);

  EXPECT_EQ(handle(input::SelectTheme{"light"}).out, "Switching to Light theme\n");
  EXPECT_EQ(output::current_theme(), output::Theme::Light);
  EXPECT_EQ(config::Config::global().get_param<std::string>("NUVEX_CLI_THEME").value_or(""), "light");
  // Only the three names come from the parser; anything else falls back silently.
  EXPECT_EQ(printed([] { CliSession::handle_select_theme("sepia"); }).out, "");
  EXPECT_EQ(output::current_theme(), output::Theme::Dark);
}

TEST_F(Toggles, FullToolOutputFlipsAndComesBack) {
  const bool before = output::show_full_tool_output();
  const auto first = handle(input::ToggleFullToolOutput{}).out;
  const auto second = handle(input::ToggleFullToolOutput{}).out;
  const std::string enabled = "✓ Full tool output enabled - tool parameters will no longer be truncated\n";
  const std::string disabled =
      "✓ Full tool output disabled - tool parameters will be truncated to fit terminal width\n";
  EXPECT_EQ(first, before ? disabled : enabled);
  EXPECT_EQ(second, before ? enabled : disabled);
  EXPECT_EQ(output::show_full_tool_output(), before);
}

TEST_F(Toggles, CommandsSaveTheHistoryAndRetryDoesNothing) {
  editor.history().add("/t");
  EXPECT_EQ(handle(input::Retry{}).out, "");
  EXPECT_FALSE(std::filesystem::exists(history.history_file()));
  handle(input::ToggleTheme{});
  EXPECT_TRUE(std::filesystem::exists(history.history_file()));

  auto exit = cli().handle_input(input::Exit{}, history, editor, {});
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().message(), "internal error: entered unreachable code: Exit is handled in the main loop");
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
