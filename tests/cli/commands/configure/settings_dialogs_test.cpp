// The settings dialogs of `nuvex configure`, answered by a scripted prompter
// and checked on the config.yaml they write.

#include "cli/commands/configure/settings_dialogs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/scoped_env.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {
namespace {

using testing::ScriptedPrompter;

class SettingsDialogsTest : public fakes::SettingsRootTest {
 protected:
  SettingsDialogsTest()
      : fakes::SettingsRootTest({"NUVEX_MODE", "NUVEX_CLI_MIN_PRIORITY", "NUVEX_MAX_TURNS", "NUVEX_TELEMETRY_OFF",
                                 "NUVEX_TELEMETRY_ENABLED", "NUVEX_RECIPE_GITHUB_REPO"}) {}

  static std::filesystem::path config_file() { return config::Config::global().path(); }
  static std::string config_text() {
    return std::filesystem::exists(config_file()) ? fakes::read_file(config_file()) : std::string();
  }
  static base::Json stored(const char* key) {
    auto values = config::Config::global().load();
    if (!values || !values->contains(key)) return nullptr;
    return (*values)[key];
  }
};

TEST_F(SettingsDialogsTest, ModeDialogStartsOnAutoAndWritesTheChosenMode) {
  const std::pair<const char*, const char*> cases[] = {
      {"chat", "Set to Chat Mode - no tools or modifications enabled"},
      {"smart_approve", "Set to Smart Approve Mode - modifications require approval"},
      {"approve", "Set to Approve Mode - all tools and modifications require approval"},
      {"auto", "Set to Auto Mode - full file modification enabled"},
  };
  for (const auto& [mode, closing] : cases) {
    ScriptedPrompter prompter;
    prompter.then("Which nuvex mode would you like to configure?", std::string(mode));
    ASSERT_TRUE(configure_nuvex_mode_dialog(prompter)) << mode;
    EXPECT_EQ(stored("NUVEX_MODE"), mode);
    EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{closing});
    const auto* list = prompter.last("nuvex mode");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->select.initial, std::nullopt) << "the stored mode is not preselected";
    ASSERT_EQ(list->items.size(), 4u);
    EXPECT_EQ(list->items[0], (SelectItem{"auto", "Auto Mode",
                                          "Full file modification, extension usage, edit, create and delete files "
                                          "freely"}));
    EXPECT_EQ(list->items[3].label, "Chat Mode");
    EXPECT_TRUE(prompter.texts("log:info").empty()) << "no notice without the variable";
  }
}

// A chosen mode over a file that does not parse is refused with the file and
// where it broke, the second time as the first, and the file kept as written.
TEST_F(SettingsDialogsTest, AChosenModeOverAFileThatDoesNotParseIsRefusedAndTheFileKept) {
  const std::string typo = "NUVEX_MAX_TURNS: 3\nextensions:\n  dev:\n    enabled: true\n   type: builtin\n";
  fakes::write_file(config_file(), typo);
  for (int twice = 0; twice < 2; ++twice) {
    ScriptedPrompter prompter;
    prompter.then("Which nuvex mode would you like to configure?", std::string("chat"));
    const auto chosen = configure_nuvex_mode_dialog(prompter);
    ASSERT_FALSE(chosen);
    EXPECT_NE(chosen.error().full_message().find("config file \"" + config_file().string() + "\" does not parse"),
              std::string::npos)
        << chosen.error().full_message();
    EXPECT_NE(chosen.error().full_message().find("line "), std::string::npos) << chosen.error().full_message();
    EXPECT_EQ(fakes::read_file(config_file()), typo);
    EXPECT_FALSE(std::filesystem::exists(config_file().string() + ".corrupt"));
  }
}

TEST_F(SettingsDialogsTest, EnvironmentVariablesAreNoticedBeforeTheQuestion) {
  struct Case {
    const char* variable;
    base::Result<void> (*dialog)(Prompter&);
    const char* prompt;
    ScriptedPrompter::Answer answer;
  };
  const Case cases[] = {
      {"NUVEX_MODE", configure_nuvex_mode_dialog, "nuvex mode", std::string("approve")},
      {"NUVEX_CLI_MIN_PRIORITY", configure_tool_output_dialog, "tool output", std::string("high")},
      {"NUVEX_TELEMETRY_OFF", configure_telemetry_dialog, "Share anonymous usage data", true},
      // The settings root itself switches the keyring off through the environment.
      {"NUVEX_DISABLE_KEYRING", configure_keyring_dialog, "store secrets", std::string("file")},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env(c.variable, "1");
    ScriptedPrompter prompter;
    prompter.then(c.prompt, c.answer);
    ASSERT_TRUE(c.dialog(prompter)) << c.variable;
    ASSERT_FALSE(prompter.shown.empty());
    EXPECT_EQ(prompter.shown[0].kind, "log:info");
    EXPECT_EQ(prompter.shown[0].text, std::string("Notice: ") + c.variable +
                                          " environment variable is set and will override the configuration here.");
  }
  // The answers are written all the same.
  EXPECT_EQ(stored("NUVEX_MODE"), "approve");
  EXPECT_EQ(stored("NUVEX_CLI_MIN_PRIORITY"), 0.8);
  EXPECT_EQ(stored("NUVEX_TELEMETRY_ENABLED"), true);
  EXPECT_EQ(stored("NUVEX_DISABLE_KEYRING"), "true");
}

TEST_F(SettingsDialogsTest, ToolOutputLevelsAreWrittenAsNumbers) {
  ScriptedPrompter prompter;
  prompter.then("Which tool output would you like to show?", std::string("medium"));
  ASSERT_TRUE(configure_tool_output_dialog(prompter));
  EXPECT_NE(config_text().find("NUVEX_CLI_MIN_PRIORITY: 0.2"), std::string::npos) << config_text();
  EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{"Showing tool output of medium importance."});
  const auto* list = prompter.last("would you like to show");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items[0], (SelectItem{"high", "High Importance", ""}));
  EXPECT_EQ(list->items[2], (SelectItem{"all", "All (default)", "Ex. shell command output"}));

  ScriptedPrompter all;
  all.then("tool output", std::string("all"));
  ASSERT_TRUE(configure_tool_output_dialog(all));
  EXPECT_EQ(stored("NUVEX_CLI_MIN_PRIORITY"), 0.0);
}

TEST_F(SettingsDialogsTest, MaxTurnsTakesAnUnsigned32BitNumberOfAtLeastOne) {
  ScriptedPrompter prompter;
  prompter.then("Set maximum number of agent turns without user input:", std::string("-5"))
      .then("turns", std::string("ten"))
      .then("turns", std::string("4294967296"))
      .then("turns", std::string("+"))
      .then("turns", std::string("0"))
      .then("turns", std::string("+5"));
  ASSERT_TRUE(configure_max_turns_dialog(prompter));
  EXPECT_EQ(prompter.texts("refused"),
            (std::vector<std::string>{"Please enter a valid number", "Please enter a valid number",
                                      "Please enter a valid number", "Please enter a valid number",
                                      "Value must be at least 1"}));
  const auto* field = prompter.last("agent turns");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->input.placeholder, "1000");
  EXPECT_EQ(field->input.default_value, "1000");
  EXPECT_EQ(stored("NUVEX_MAX_TURNS"), 5);
  EXPECT_EQ(prompter.texts("outro"),
            std::vector<std::string>{"Set maximum turns to 5 - nuvex will ask for input after 5 consecutive actions"});

  // The stored value is the next default, and the largest number passes.
  ScriptedPrompter again;
  again.then("agent turns", std::string("4294967295"));
  ASSERT_TRUE(configure_max_turns_dialog(again));
  EXPECT_EQ(again.last("agent turns")->input.default_value, "5");
  EXPECT_EQ(stored("NUVEX_MAX_TURNS"), 4294967295u);
}

TEST_F(SettingsDialogsTest, TelemetryConfirmStartsFromTheCurrentChoice) {
  ScriptedPrompter first;
  first.then("Share anonymous usage data to help improve nuvex?", false);
  ASSERT_TRUE(configure_telemetry_dialog(first));
  EXPECT_EQ(first.texts("log:info"), std::vector<std::string>{"Current telemetry status: Not set"});
  EXPECT_TRUE(first.last("Share anonymous")->initial) << "yes when never chosen";
  EXPECT_EQ(stored("NUVEX_TELEMETRY_ENABLED"), false);
  EXPECT_EQ(first.texts("outro"), std::vector<std::string>{"Telemetry disabled"});

  ScriptedPrompter second;
  second.then("Share anonymous", true);
  ASSERT_TRUE(configure_telemetry_dialog(second));
  EXPECT_EQ(second.texts("log:info"), std::vector<std::string>{"Current telemetry status: Disabled"});
  EXPECT_FALSE(second.last("Share anonymous")->initial);
  EXPECT_EQ(stored("NUVEX_TELEMETRY_ENABLED"), true);
  EXPECT_EQ(second.texts("outro"),
            std::vector<std::string>{"Telemetry enabled - thank you for helping improve nuvex!"});
}

TEST_F(SettingsDialogsTest, NoExperimentsToOffer) {
  // A switch this build does not know is not offered, and nothing is written.
  std::filesystem::create_directories(config_file().parent_path());
  fakes::write_file(config_file(), "experiments:\n  retired: true\n");
  ScriptedPrompter prompter;
  ASSERT_TRUE(toggle_experiments_dialog(prompter));
  EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{"No experiments supported yet."});
  EXPECT_EQ(config_text(), "experiments:\n  retired: true\n");
}

TEST_F(SettingsDialogsTest, SecretStorageChoiceIsShownNextTime) {
  const std::string secrets = (config_file().parent_path() / "secrets.yaml").native();
  ScriptedPrompter to_file;
  to_file.then("How would you like to store secrets?", std::string("file"));
  ASSERT_TRUE(configure_keyring_dialog(to_file));
  EXPECT_EQ(stored("NUVEX_DISABLE_KEYRING"), "true");
  auto infos = to_file.texts("log:info");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Current secret storage: Enabled (using system keyring)"),
            infos.end());
  EXPECT_EQ(infos.back(), "You may need to restart nuvex for this change to take effect");
  EXPECT_EQ(to_file.texts("log:warning"), std::vector<std::string>{"Note: Disabling the keyring stores secrets in a "
                                                                   "plain text file (" +
                                                                   secrets + ")"});
  EXPECT_EQ(to_file.texts("outro"),
            std::vector<std::string>{"Secret storage set to file (" + secrets + "). Keep this file secure!"});

  ScriptedPrompter to_keyring;
  to_keyring.then("store secrets", std::string("keyring"));
  ASSERT_TRUE(configure_keyring_dialog(to_keyring));
  infos = to_keyring.texts("log:info");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Current secret storage: Disabled (using file-based storage)"),
            infos.end());
  EXPECT_EQ(stored("NUVEX_DISABLE_KEYRING"), "");
  EXPECT_EQ(to_keyring.texts("outro"), std::vector<std::string>{"Secret storage set to system keyring (secure)"});

  ScriptedPrompter after;
  after.then("store secrets", ScriptedPrompter::Cancel{});
  EXPECT_FALSE(configure_keyring_dialog(after));
  infos = after.texts("log:info");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Current secret storage: Enabled (using system keyring)"),
            infos.end());
}

TEST_F(SettingsDialogsTest, RecipeRepositoryIsWrittenAsEnteredAndRemovedWhenBlank) {
  ScriptedPrompter set;
  set.then("Enter your nuvex recipe GitHub repo (owner/repo): eg: my_org/nuvex-recipes", std::string("acme/recipes"));
  ASSERT_TRUE(configure_recipe_dialog(set));
  EXPECT_EQ(set.last("recipe GitHub repo")->input.default_value, std::nullopt);
  EXPECT_EQ(stored("NUVEX_RECIPE_GITHUB_REPO"), "acme/recipes");
  EXPECT_TRUE(set.texts("outro").empty());

  // An empty submit keeps the current value; spaces alone remove it.
  ScriptedPrompter keep;
  keep.then("recipe GitHub repo", std::string());
  ASSERT_TRUE(configure_recipe_dialog(keep));
  EXPECT_EQ(keep.last("recipe GitHub repo")->input.default_value, "acme/recipes");
  EXPECT_EQ(stored("NUVEX_RECIPE_GITHUB_REPO"), "acme/recipes");

  ScriptedPrompter clear;
  clear.then("recipe GitHub repo", std::string("   "));
  ASSERT_TRUE(configure_recipe_dialog(clear));
  EXPECT_EQ(stored("NUVEX_RECIPE_GITHUB_REPO"), nullptr);
  EXPECT_EQ(config_text().find("NUVEX_RECIPE_GITHUB_REPO"), std::string::npos);
}

TEST_F(SettingsDialogsTest, CancelledDialogsWriteNothing) {
  base::Result<void> (*const dialogs[])(Prompter&) = {configure_nuvex_mode_dialog, configure_tool_output_dialog,
                                                      configure_max_turns_dialog,  configure_telemetry_dialog,
                                                      configure_keyring_dialog,    configure_recipe_dialog};
  const char* prompts[] = {"nuvex mode", "tool output", "agent turns", "Share anonymous", "store secrets", "recipe"};
  for (std::size_t i = 0; i < std::size(dialogs); ++i) {
    ScriptedPrompter prompter;
    prompter.then(prompts[i], ScriptedPrompter::Cancel{});
    auto result = dialogs[i](prompter);
    ASSERT_FALSE(result) << prompts[i];
    EXPECT_TRUE(term::is_interrupted(result.error())) << result.error().full_message();
  }
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

}  // namespace
}  // namespace nuvex::cli::configure
