// The tool permission dialog against the reference MCP server started as a
// configured command-line extension, with the permission file it writes.

#include "cli/commands/configure/tool_permission_dialog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "core/session/session_manager.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/paths.hpp"
#include "store/config/permission_file.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::cli::configure {
namespace {

using testing::ScriptedPrompter;

class ToolPermissionDialogTest : public fakes::SettingsRootTest {
 protected:
  ToolPermissionDialogTest()
      : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "OPENAI_API_KEY", "OPENAI_HOST", "NUVEX_MODE"}) {}

  // The provider is only created, never asked: nothing listens at the host.
  static void configure_provider() {
    const auto& settings = config::Config::global();
    ASSERT_TRUE(config::providers::set_active_provider(settings, "openai", "gpt-4o"));
    ASSERT_TRUE(settings.set_param("OPENAI_HOST", std::string("http://127.0.0.1:9")));
    ASSERT_TRUE(settings.set_secret("OPENAI_API_KEY", std::string("sk-test")));
  }
  static void configure_everything(bool enabled = true) {
    ASSERT_TRUE(config::extensions::set_extension(
                    {enabled, config::ExtensionConfig::Stdio{.name = "everything",
                                                             .description = "reference server",
                                                             .cmd = "node",
                                                             .args = {fakes::kEverythingServer.string(), "stdio"},
                                                             .timeout = 60}})
                    .has_value());
  }
  static std::vector<std::string> values(const std::vector<SelectItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.value);
    return out;
  }
  static std::size_t hidden_sessions() {
    const std::array types{session::SessionType::Hidden};
    auto sessions = session::SessionManager::instance()->list_sessions_by_types(types, {});
    std::size_t n = 0;
    for (const auto& s : *sessions) n += s.name == "Tool Permission Configuration";
    return n;
  }
};

TEST_F(ToolPermissionDialogTest, NeverAllowIsStoredForTheUserInThePermissionFile) {
  if (!std::filesystem::exists(fakes::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  configure_provider();
  configure_everything();
  ScriptedPrompter prompter;
  prompter.then("Choose an extension to configure tools", std::string("everything"))
      .then("Choose a tool to update permission", std::string("everything__echo"))
      .then("Set permission level for tool everything__echo, current permission level: Not Set",
            std::string("never_allow"));
  auto result = configure_tool_permissions_dialog(prompter);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);

  const auto* extensions = prompter.last("Choose an extension");
  ASSERT_NE(extensions, nullptr);
  const auto offered = values(extensions->items);
  EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "everything"), 1);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "platform"), 1);
  EXPECT_EQ(extensions->items.front().hint, "");
  EXPECT_TRUE(extensions->select.filter);
  const auto* tools = prompter.last("Choose a tool");
  ASSERT_NE(tools, nullptr);
  EXPECT_TRUE(tools->select.filter);
  const auto echo = std::find_if(tools->items.begin(), tools->items.end(),
                                 [](const SelectItem& i) { return i.value == "everything__echo"; });
  ASSERT_NE(echo, tools->items.end());
  EXPECT_EQ(echo->label, "everything__echo");
  EXPECT_FALSE(echo->hint.empty());
  EXPECT_EQ(echo->hint.find('.'), std::string::npos) << echo->hint;
  for (const auto& item : tools->items) EXPECT_TRUE(item.value.starts_with("everything__")) << item.value;
  const auto* levels = prompter.last("Set permission level");
  ASSERT_NE(levels, nullptr);
  EXPECT_FALSE(levels->select.filter);
  EXPECT_EQ(levels->items.at(2), (SelectItem{"never_allow", "Never Allow", "Prevent this tool from executing"}));

  const auto permission_file = config::Paths::config_dir() / "permission.yaml";
  EXPECT_EQ(prompter.texts("outro"),
            (std::vector<std::string>{"Updated permission level for tool everything__echo to Never Allow.",
                                      "Changes saved to " + permission_file.native()}));
  auto reread = config::PermissionManager::create(permission_file.parent_path());
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->get_user_permission("everything__echo"), config::StoredPermissionLevel::NeverAllow);
  EXPECT_EQ(hidden_sessions(), 1u) << "the hidden session stays";

  // The level is shown as stored the next time.
  ScriptedPrompter again;
  again.then("Choose an extension", std::string("everything"))
      .then("Choose a tool", std::string("everything__echo"))
      .then("current permission level: Never Allow", ScriptedPrompter::Cancel{});
  EXPECT_FALSE(configure_tool_permissions_dialog(again));
  EXPECT_EQ(again.unused(), 0u);
}

TEST_F(ToolPermissionDialogTest, PlatformWithoutAnEntryOnlyWarns) {
  configure_provider();
  configure_everything(false);  // disabled: not offered
  ScriptedPrompter prompter;
  prompter.then("Choose an extension to configure tools", std::string("platform"));
  ::testing::internal::CaptureStdout();
  auto result = configure_tool_permissions_dialog(prompter);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().full_message();
  const auto offered = values(prompter.last("Choose an extension")->items);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "platform"), 1);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "everything"), 0) << "a disabled extension is not offered";
  EXPECT_EQ(out, "Warning Configuration not found for extension: platform\n");
  EXPECT_TRUE(prompter.texts("outro").empty());
}

TEST_F(ToolPermissionDialogTest, ProviderAndModelMustBeConfigured) {
  ScriptedPrompter no_provider;
  no_provider.then("Choose an extension", std::string("platform"));
  auto result = configure_tool_permissions_dialog(no_provider);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No provider configured. Please set model provider first");

  testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
  ScriptedPrompter no_model;
  no_model.then("Choose an extension", std::string("platform"));
  result = configure_tool_permissions_dialog(no_model);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No model configured. Please set model first");
  EXPECT_EQ(hidden_sessions(), 0u) << "no session before the settings are there";
}

}  // namespace
}  // namespace nuvex::cli::configure
