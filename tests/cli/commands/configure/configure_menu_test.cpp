// The configure entry and the existing-configuration menu: in process with a
// scripted prompter, and the built program without a terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/configure/configure_entry.hpp"
#include "cli/commands/configure/existing_config_menu.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "store/config/providers_section.hpp"
#include "term/style.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {
namespace {

namespace fs = std::filesystem;
using nuvex::testing::ScriptedPrompter;

class ConfigureMenuTest : public fakes::SettingsRootTest {
 protected:
  ConfigureMenuTest()
      : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_MAX_TURNS", "OPENAI_API_KEY", "OPENAI_HOST"}) {
    fs::create_directories(config_file().parent_path());
    fakes::write_file(config_file(), "NUVEX_MODE: auto\n");
  }
  static fs::path config_file() { return config::Config::global().path(); }
  static std::string saved_line() { return "Configuration saved successfully to " + config_file().native(); }
  // Every file below the root, as relative paths, for "nothing was written".
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root()).native());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ConfigureMenuTest, OpensWithTheBannerAndEndsWithTheCursorShownWhenCancelled) {
  const auto before = files();
  const std::string text_before = fakes::read_file(config_file());
  ScriptedPrompter prompter;
  prompter.then("What would you like to configure?", ScriptedPrompter::Cancel{});
  ::testing::internal::CaptureStdout();
  auto result = run_configure(prompter);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_TRUE(term::is_interrupted(result.error()));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(fakes::read_file(config_file()), text_before);

  EXPECT_EQ(term::strip_escapes(out),
            "\nThis will update your existing config files\n"
            "  if you prefer, you can edit them directly at " +
                config::Paths::config_dir().native() + "\n\n");
  EXPECT_TRUE(out.ends_with("\x1b[?25h")) << "the cursor is shown again";
  ASSERT_EQ(prompter.texts("intro").size(), 1u);
  EXPECT_EQ(term::strip_escapes(prompter.texts("intro")[0]), " nuvex-configure ");
  const auto* menu = prompter.last("What would you like to configure?");
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> values;
  for (const auto& item : menu->items) values.push_back(item.value);
  EXPECT_EQ(values, (std::vector<std::string>{"providers", "custom_providers", "add", "toggle", "remove", "settings"}));
  EXPECT_FALSE(menu->select.filter);
}

TEST_F(ConfigureMenuTest, ASystemSettingsFileAloneOpensTheMenu) {
  fs::remove(config_file());
  fs::create_directories(fakes::SettingsRoot::global_config_file().parent_path());
  fakes::write_file(fakes::SettingsRoot::global_config_file(), "NUVEX_MODE: chat\n");
  ScriptedPrompter prompter;
  prompter.then("What would you like to configure?", ScriptedPrompter::Cancel{});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(run_configure(prompter));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ConfigureMenuTest, SettingsDialogsCloseWithTheSavedLineExceptToolPermission) {
  ScriptedPrompter turns;
  turns.then("What would you like to configure?", std::string("settings"))
      .then("What setting would you like to configure?", std::string("max_turns"))
      .then("agent turns", std::string("7"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handle_existing_config(turns));
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(turns.texts("outro").empty());
  EXPECT_EQ(turns.texts("outro").back(), saved_line());
  EXPECT_EQ(config::Config::global().get_param<int>("NUVEX_MAX_TURNS").value_or(0), 7);

  const auto& settings = config::Config::global();
  ASSERT_TRUE(config::providers::set_active_provider(settings, "openai", "gpt-4o"));
  ASSERT_TRUE(settings.set_secret("OPENAI_API_KEY", std::string("sk-test")));
  ScriptedPrompter permission;
  permission.then("What would you like to configure?", std::string("settings"))
      .then("What setting would you like to configure?", std::string("tool_permission"))
      .then("Choose an extension", std::string("platform"));
  ::testing::internal::CaptureStdout();
  auto result = handle_existing_config(permission);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().full_message();
  for (const auto& text : permission.texts("outro")) EXPECT_NE(text, saved_line());

  // A failing dialog gets no closing line either.
  ScriptedPrompter cancelled;
  cancelled.then("What would you like to configure?", std::string("settings"))
      .then("What setting would you like to configure?", std::string("keyring"))
      .then("store secrets", ScriptedPrompter::Cancel{});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(handle_existing_config(cancelled));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cancelled.texts("outro").empty());
}

TEST_F(ConfigureMenuTest, RemovingACustomProviderTakesItsFileAndKey) {
  ScriptedPrompter none;
  none.then("What would you like to configure?", std::string("custom_providers"))
      .then("What would you like to do?", std::string("remove"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handle_existing_config(none));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.texts("outro"), (std::vector<std::string>{"No custom providers added just yet.", saved_line()}));

  providers::declarative::CustomProviderParams params;
  params.engine = "openai";
  params.display_name = "Lab Box";
  params.api_url = "http://127.0.0.1:9/v1";
  params.api_key = "sk-lab-31337";
  provider_types::ModelInfo model;
  model.name = "lab-1";
  params.models.push_back(model);
  auto created = providers::declarative::create_custom_provider(params);
  ASSERT_TRUE(created) << created.error().full_message();
  const fs::path file = providers::declarative::custom_providers_dir() / "custom_lab_box.json";
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(config::Config::global().get_secret<std::string>("CUSTOM_LAB_BOX_API_KEY"));

  ScriptedPrompter prompter;
  prompter.then("What would you like to configure?", std::string("custom_providers"))
      .then("What would you like to do?", std::string("remove"))
      .then("Which custom provider would you like to remove?", std::string("custom_lab_box"));
  ::testing::internal::CaptureStdout();
  auto result = handle_existing_config(prompter);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().full_message();
  const auto* list = prompter.last("Which custom provider");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items, (std::vector<SelectItem>{{"custom_lab_box", "Lab Box", "Custom provider"}}));
  EXPECT_TRUE(list->select.filter);
  EXPECT_EQ(prompter.texts("outro"),
            (std::vector<std::string>{"Removed custom provider: custom_lab_box", saved_line()}));
  EXPECT_FALSE(fs::exists(file));
  config::Config::global().invalidate_secrets_cache();
  EXPECT_FALSE(config::Config::global().get_secret<std::string>("CUSTOM_LAB_BOX_API_KEY"));

  // The folder is there but empty now.
  ScriptedPrompter empty;
  empty.then("What would you like to configure?", std::string("custom_providers"))
      .then("What would you like to do?", std::string("remove"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handle_existing_config(empty));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(empty.texts("outro"), (std::vector<std::string>{"No custom providers added just yet.", saved_line()}));
}

// Without a terminal, `nuvex configure` and a first bare `nuvex` say so and
// touch nothing.
TEST(ConfigureProcess, RefusedWithoutATerminalAndNothingWritten) {
  fakes::TempDir dir("nuvex-configure-process");
  const std::string expected =
      "Error: nuvex configure requires an interactive terminal.\n"
      "If you installed via 'curl ... | bash', run 'nuvex configure' separately after installation.\n";
  const std::pair<const char*, const char*> cases[] = {{"configure", "$NUVEX configure </dev/null"},
                                                       {"bare", "$NUVEX </dev/null"}};
  for (const auto& [name, script] : cases) {
    const fs::path root = dir.path() / name;
    fs::create_directories(root);
    auto run = cli::testing::run_shell(root, script);
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.err, expected) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_FALSE(fs::exists(root / "config")) << name;
    EXPECT_FALSE(fs::exists(root / "data")) << name;
  }
}

}  // namespace
}  // namespace nuvex::cli::configure
