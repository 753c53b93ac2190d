#include "cli/session/editor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "cli/session/prompt_editor_input.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "forms_driver_run.hpp"

namespace nuvex::cli::editor {
namespace {

using testing::ScopedEnv;

const std::string kEditor = std::string(NUVEX_FIXTURES_DIR) + "/editor/fake_editor.sh";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
  return out;
}

// Whether `mode_line` ("PATH MODE") names a file `prefix`, six random
// characters and `suffix` in `dir`, with mode 600.
bool private_temp_file(const std::string& mode_line, const std::filesystem::path& dir, std::string_view prefix,
                       std::string_view suffix) {
  const std::string head = dir.native() + "/" + std::string(prefix);
  const std::string tail = std::string(suffix) + " 600\n";
  if (mode_line.size() != head.size() + 6 + tail.size() || !mode_line.starts_with(head) || !mode_line.ends_with(tail))
    return false;
  return std::all_of(mode_line.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     mode_line.begin() + static_cast<std::ptrdiff_t>(head.size() + 6),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Temporary files go to a folder of the test's own, so leftovers show.
class EditorTest : public ::testing::Test {
 protected:
  fakes::SettingsRoot root_{{"NUVEX_PROMPT_EDITOR", "VISUAL", "EDITOR"}};
  fakes::TempDir tmp_;
  fakes::TempDir out_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  std::filesystem::path seen_ = out_ / "seen";
  ScopedEnv seen_env_{"FAKE_EDITOR_SEEN", seen_.c_str()};
  std::filesystem::path args_ = out_ / "args";
  ScopedEnv args_env_{"FAKE_EDITOR_ARGS", args_.c_str()};

  // The path and mode the editor was given.
  std::string seen_mode() { return slurp(seen_.native() + ".mode"); }
};

TEST_F(EditorTest, TheCommandComesFromTheSettingThenVisualThenEditor) {
  EXPECT_EQ(resolve_editor_command(), std::nullopt);
  EXPECT_EQ(resolve_editor_or_default(), "vi");
  {
    ScopedEnv visual("VISUAL", "");
    ScopedEnv editor("EDITOR", "nano");
    EXPECT_EQ(resolve_editor_command(), "nano");
  }
  {
    ScopedEnv visual("VISUAL", "  ");
    ScopedEnv editor("EDITOR", "nano");
    EXPECT_EQ(resolve_editor_command(), "  ");
  }
  ScopedEnv setting("NUVEX_PROMPT_EDITOR", "code --wait");
  ScopedEnv visual("VISUAL", "vim");
  EXPECT_EQ(resolve_editor_command(), "code --wait");
  EXPECT_EQ(resolve_editor_or_default(), "code --wait");
}

// The way the chat's help tells to set it.
TEST_F(EditorTest, TheSettingIsReadFromTheSettingsFile) {
  ScopedEnv visual("VISUAL", "nano");
  fakes::write_file(config::Config::global().path(), "NUVEX_PROMPT_EDITOR: \"vim\"\n");
  EXPECT_EQ(resolve_editor_command(), "vim");
}

TEST_F(EditorTest, LaunchSplitsTheCommandAndAppendsTheFile) {
  std::filesystem::path spaced = out_ / "my editors" / "ed.sh";
  std::filesystem::create_directories(spaced.parent_path());
  std::filesystem::copy_file(kEditor, spaced);
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases = {
      {kEditor + " --wait", "--wait\n/some/file\n"},
      {"  " + kEditor + "\t-a  b ", "-a\nb\n/some/file\n"},
      {"\"" + spaced.native() + "\" -x 'y z' a\\ b", "-x\ny z\na b\n/some/file\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(launch_editor(c.command, "/some/file")) << c.command;
    EXPECT_EQ(slurp(args_), c.args) << c.command;
  }
}

TEST_F(EditorTest, LaunchFailuresSayWhatWentWrong) {
  struct Case {
    std::string command;
    const char* status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\"" + kEditor + " -x", nullptr, "Invalid editor command: unmatched quotes in '\"" + kEditor + " -x'"},
      {" \t ", nullptr, "Empty editor command"},
      {kEditor, "1", "Editor exited with non-zero status: 1"},
      {kEditor, "kill", "Editor exited with non-zero status: -1"},
      {"/nonexistent/editor", nullptr, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ScopedEnv status("FAKE_EDITOR_STATUS", c.status);
    auto launched = launch_editor(c.command, out_ / "file");
    ASSERT_FALSE(launched) << c.command;
    EXPECT_EQ(launched.error().message(), c.message);
  }
}

TEST_F(EditorTest, PromptFileIsPrivateListsRecentMessagesNewestFirstAndIsRemoved) {
  ScopedEnv content("FAKE_EDITOR_CONTENT", "");
  auto input = get_editor_input(kEditor, {"one", "two", "three"}, "draft");
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(*input, (EditorInput{"", false}));
  EXPECT_EQ(slurp(seen_),
            "# Nuvex Prompt Editor\n\n# Your prompt:\n\ndraft\n"
            "# Recent conversation for context (newest first):\n\nthree\ntwo\none\n\n");
  std::string mode = seen_mode();
  EXPECT_TRUE(private_temp_file(mode, tmp_.path(), "nuvex_prompt_", ".md")) << mode;
  EXPECT_TRUE(entries(tmp_.path()).empty());

  ASSERT_TRUE(get_editor_input(kEditor, {}, std::nullopt));
  EXPECT_EQ(slurp(seen_), "# Nuvex Prompt Editor\n\n# Your prompt:\n\n");
}

TEST_F(EditorTest, ThePromptIsWhatStandsUnderItsHeading) {
  struct Case {
    std::string written;
    EditorInput expected;
  };
  const std::vector<Case> cases = {
      {"# Nuvex Prompt Editor\n\n# Your prompt:\n\n  fix the bug\n\n# Recent conversation for context (newest "
       "first):\n\nold\n",
       {"fix the bug", true}},
      {"# Your prompt:\nline one\nline two\n# Recent conversation for context\ndropped", {"line one\nline two", true}},
      {"\n  no headings at all \n", {"no headings at all", true}},
      {"# Your prompt:\n\n   \n", {"", false}},
  };
  for (const auto& c : cases) {
    ScopedEnv content("FAKE_EDITOR_CONTENT", c.written.c_str());
    auto input = get_editor_input(kEditor, {"context"}, std::nullopt);
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_EQ(*input, c.expected) << c.written;
  }
}

TEST_F(EditorTest, ThePromptEditorForEveryInputIsTheExternalEditor) {
  ScopedEnv content("FAKE_EDITOR_CONTENT", "# Your prompt:\n\n  from the editor \n");
  auto text = read_prompt_editor(kEditor, {"older", "newer"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "from the editor");
  EXPECT_NE(slurp(seen_).find("newer\nolder\n"), std::string::npos) << slurp(seen_);

  ScopedEnv status("FAKE_EDITOR_STATUS", "1");
  EXPECT_FALSE(read_prompt_editor(kEditor, {}));
}

TEST_F(EditorTest, AFailingEditorLeavesNoFileBehind) {
  ScopedEnv status("FAKE_EDITOR_STATUS", "3");
  auto input = get_editor_input(kEditor, {"secret conversation"}, std::nullopt);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message(), "Editor exited with non-zero status: 3");
  EXPECT_TRUE(entries(tmp_.path()).empty());

  auto missing = get_editor_input("/nonexistent/editor", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(EditorTest, ConversationRoundTripsThroughYaml) {
  ScopedEnv setting("NUVEX_PROMPT_EDITOR", kEditor.c_str());
  std::vector<conversation::Message> messages = {
      conversation::Message::user().with_id("m1").with_text("hello: world"),
      conversation::Message::assistant().with_id("m2").with_text("multi\nline\n- reply"),
  };
  auto same = edit_conversation(messages);
  ASSERT_TRUE(same) << same.error().full_message();
  EXPECT_EQ(*same, messages);
  std::string mode = seen_mode();
  EXPECT_TRUE(private_temp_file(mode, tmp_.path(), ".tmp", ".yaml")) << mode;
  EXPECT_TRUE(entries(tmp_.path()).empty());

  // The user deletes the first message.
  std::string yaml = slurp(seen_);
  std::string second = yaml.substr(yaml.find("\n- ") + 1);
  {
    ScopedEnv content("FAKE_EDITOR_CONTENT", second.c_str());
    auto edited = edit_conversation(messages);
    ASSERT_TRUE(edited) << edited.error().full_message() << "\n" << second;
    EXPECT_EQ(*edited, std::vector<conversation::Message>{messages[1]});
  }
}

TEST_F(EditorTest, ConversationEditFailuresKeepTheSession) {
  std::vector<conversation::Message> messages = {conversation::Message::user().with_text("hi")};
  {
    ScopedEnv setting("NUVEX_PROMPT_EDITOR", kEditor.c_str());
    ScopedEnv content("FAKE_EDITOR_CONTENT", "- role: [unclosed\n");
    auto edited = edit_conversation(messages);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), "invalid YAML — session unchanged");
  }
  {
    ScopedEnv setting("NUVEX_PROMPT_EDITOR", (kEditor + " -x").c_str());
    ScopedEnv status("FAKE_EDITOR_STATUS", "2");
    auto edited = edit_conversation(messages);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().full_message(),
              "failed to launch editor '" + kEditor + " -x': Editor exited with non-zero status: 2");
  }
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A signal that ends the program while the editor is open takes the file
// and the editor with it.
TEST(EditorSignals, TheFileGoesWhenTheProgramIsEndedWhileTheEditorRuns) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    fakes::TempDir tmp;
    fakes::TempDir out;
    auto marker = out / "editing";
    forms_testing::FormsDriver driver(
        {"edit", kEditor}, false,
        {{"NO_COLOR", "1"}, {"TMPDIR", tmp.path().native()}, {"FAKE_EDITOR_WAIT", marker.native()}});
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(marker)) << driver.pty().output();
    std::filesystem::path file = slurp(marker);
    pid_t editor = std::stoi(slurp(marker.native() + ".pid"));
    EXPECT_TRUE(std::filesystem::exists(file));

    driver.pty().signal(sig);
    auto status = driver.pty().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(fakes::PtyProcess::term_signal(*status), sig) << strsignal(sig);
    EXPECT_FALSE(std::filesystem::exists(file)) << strsignal(sig);
    // Orphaned, the editor is reaped by whoever adopts it.
    bool editor_gone = false;
    for (int i = 0; i < 1000 && !editor_gone; ++i) {
      editor_gone = ::kill(editor, 0) != 0;
      if (!editor_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(editor_gone) << strsignal(sig);
    ::kill(-driver.pty().pid(), SIGKILL);
  }
}

// Started under nohup, the program keeps ignoring SIGHUP while the editor
// runs; the editor's own end still removes the file.
TEST(EditorSignals, AnIgnoredSignalStaysIgnored) {
  fakes::TempDir tmp;
  fakes::TempDir out;
  auto marker = out / "editing";
  auto results = out / "results";
  fakes::PtyProcess driver({.argv = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", NUVEX_FORMS_DRIVER,
                                     results.native(), "edit", kEditor},
                            .env = {{"TMPDIR", tmp.path().native()}, {"FAKE_EDITOR_WAIT", marker.native()}}});
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker)) << driver.output();
  std::filesystem::path file = slurp(marker);
  pid_t editor = std::stoi(slurp(marker.native() + ".pid"));

  driver.signal(SIGHUP);
  driver.read_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(file));
  ::kill(editor, SIGTERM);
  auto status = driver.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0);
  EXPECT_EQ(slurp(results), "error:Editor exited with non-zero status: -1\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace nuvex::cli::editor
