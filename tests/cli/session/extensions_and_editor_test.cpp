#include <gtest/gtest.h>

#include <filesystem>

#include "core/builtin_extension/builtin_extension.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/scoped_env.hpp"
#include "slash_fixture.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using testing::ScopedEnv;

const std::filesystem::path& kEverything = fakes::kEverythingServer;

class AddExtensions : public SlashTest {
 protected:
  std::vector<std::string> stored_extension_names() {
    auto state = session::EnabledExtensionsState::from_extension_data(stored(session.id).extension_data);
    std::vector<std::string> names;
    if (state)
      for (const auto& e : state->extensions) names.push_back(e.name());
    return names;
  }
};

TEST_F(AddExtensions, AStdioCommandIsStartedAndKeptWithTheSession) {
  if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  const std::string text = "everything:node " + kEverything.string() + " stdio";
  const auto shown = handle(input::AddExtension{text});
  EXPECT_NE(shown.out.find("added extension `" + text + "`"), std::string::npos) << shown.out;
  EXPECT_TRUE(agent->extensions()->is_extension_enabled("everything"));
  EXPECT_EQ(stored_extension_names(), std::vector<std::string>{"everything"});
}

TEST_F(AddExtensions, TextWithoutACommandOrACommandThatWillNotStartIsReported) {
  const auto no_command = handle(input::AddExtension{"PORT=9000"});
  EXPECT_NE(no_command.out.find("failed to add extension PORT=9000\n\nNo command provided in extension string"),
            std::string::npos)
      << no_command.out;
  const auto missing = handle(input::AddExtension{"ghost:/nonexistent/bin/ghost-server"});
  EXPECT_NE(missing.out.find("failed to add extension ghost:/nonexistent/bin/ghost-server"), std::string::npos)
      << missing.out;
  EXPECT_TRUE(agent->get_extension_configs().empty());
  EXPECT_TRUE(stored_extension_names().empty());
}

TEST_F(AddExtensions, BuiltinsByName) {
  builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}});
  const auto added = handle(input::AddBuiltin{"toy"});
  EXPECT_NE(added.out.find("added builtin: toy"), std::string::npos) << added.out;
  EXPECT_TRUE(agent->extensions()->is_extension_enabled("toy"));

  const auto failed = handle(input::AddBuiltin{"nosuch, other"});
  EXPECT_NE(failed.out.find("failed to add builtins: nosuch, other"), std::string::npos) << failed.out;
  EXPECT_FALSE(agent->extensions()->is_extension_enabled("nosuch"));
}

class EditPrompt : public SlashTest {
 protected:
  ScopedEnv visual{"VISUAL", nullptr};
  ScopedEnv editor_env{"EDITOR", nullptr};
  ScopedEnv prompt_editor{"NUVEX_PROMPT_EDITOR", nullptr};
};

TEST_F(EditPrompt, WithoutAnEditorItSaysHowToSetOne) {
  const auto shown = handle(input::EditPrompt{});
  EXPECT_NE(shown.out.find("error: No editor found. Set one with:\n  NUVEX_PROMPT_EDITOR: \"vim\" in "
                           "config.yaml\n  or set $VISUAL or $EDITOR in your shell."),
            std::string::npos)
      << shown.out;
}

TEST_F(EditPrompt, OnlyBlanksSendNothingAndAFailingEditorIsReported) {
  const std::string fake = std::string(NUVEX_FIXTURES_DIR) + "/editor/fake_editor.sh";
  ScopedEnv use{"VISUAL", fake.c_str()};
  {
    ScopedEnv blanks{"FAKE_EDITOR_CONTENT", "# Your prompt:\n   \n\n"};
    handle(input::EditPrompt{"draft"});
    EXPECT_TRUE(cli().messages().empty());
    EXPECT_TRUE(provider->calls().empty());
  }
  {
    ScopedEnv broken{"FAKE_EDITOR_STATUS", "3"};
    const auto shown = handle(input::EditPrompt{});
    EXPECT_NE(shown.out.find("error: Failed to open editor: "), std::string::npos) << shown.out;
    EXPECT_TRUE(cli().messages().empty());
  }
}

TEST_F(EditPrompt, WrittenTextIsSentAsATypedMessageAndRemembered) {
  const std::string fake = std::string(NUVEX_FIXTURES_DIR) + "/editor/fake_editor.sh";
  ScopedEnv use{"VISUAL", fake.c_str()};
  ScopedEnv text{"FAKE_EDITOR_CONTENT", "# Your prompt:\nplease refactor\n"};
  handle(input::EditPrompt{});
  ASSERT_FALSE(cli().messages().empty());
  EXPECT_EQ(cli().messages().messages()[0].as_concat_text(), "please refactor");
  ASSERT_FALSE(editor.history().empty());
  EXPECT_EQ(editor.history().at(editor.history().size() - 1), "please refactor");
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(provider->calls()[0].messages.back().as_concat_text().starts_with("please refactor"));
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
