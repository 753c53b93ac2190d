// `get_input` away from a terminal: the prompt-editor decision, history,
// and the editor it needs. Lines come from a pipe, which the line editor
// reads as plain lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/session/completer.hpp"
#include "cli/session/input.hpp"
#include "cli/session/prompt_editor_input.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::cli {
namespace {

class GetInputTest : public fakes::SettingsRootTest {
 protected:
  GetInputTest() : fakes::SettingsRootTest({"NUVEX_PROMPT_EDITOR", "NUVEX_PROMPT_EDITOR_ALWAYS"}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    term::EditorOptions options;
    options.input_fd = read_fd_;
    editor_ = std::make_unique<term::LineEditor>(options);
    NuvexCompleter(cache_, 'j').attach(*editor_);
    previous_ = set_prompt_editor_reader(
        [this](std::string_view command, const std::vector<std::string>& conversation) -> base::Result<std::string> {
          editor_calls_.push_back(std::string(command) + " with " + std::to_string(conversation.size()));
          return editor_text_;
        });
  }
  ~GetInputTest() override {
    set_prompt_editor_reader(std::move(previous_));
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  void type(std::string_view text) { ASSERT_EQ(::write(write_fd_, text.data(), text.size()), ssize_t(text.size())); }
  void end_input() {
    ::close(write_fd_);
    write_fd_ = -1;
  }
  InputResult next(std::optional<std::vector<std::string>> texts = std::nullopt) {
    auto result = get_input(*editor_, cache_, texts);
    EXPECT_TRUE(result) << result.error().full_message();
    return result ? std::move(*result) : InputResult{input::Retry{}};
  }

  CompletionCacheHandle cache_ = std::make_shared<SharedCompletionCache>();
  std::unique_ptr<term::LineEditor> editor_;
  std::vector<std::string> editor_calls_;
  std::string editor_text_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  PromptEditorReader previous_;
};

TEST_F(GetInputTest, LinesGoToHistoryExceptEmptyOnes) {
  type("  first  \n\n   \n/t\n");
  end_input();
  EXPECT_EQ(next(), InputResult(input::Message{"first"}));
  EXPECT_EQ(next(), InputResult(input::Retry{}));
  EXPECT_EQ(next(), InputResult(input::Retry{}));
  EXPECT_EQ(next(), InputResult(input::ToggleTheme{}));
  EXPECT_EQ(next(), InputResult(input::Exit{}));  // end of input
  EXPECT_EQ(editor_->history().entries(), (std::deque<std::string>{"  first  ", "/t"}));
  EXPECT_TRUE(editor_calls_.empty());
}

TEST_F(GetInputTest, PromptEditorTakesEveryInputUnlessSwitchedOff) {
  struct Case {
    const char* editor;
    const char* always;
    bool opened;
  };
  const Case cases[] = {
      {"vim", nullptr, true},   {"vim", "true", true}, {"vim", "maybe", true}, {"vim", "false", false},
      {"", "true", false},      {nullptr, "true", false},
  };
  editor_text_ = "/exit from the editor";
  for (const auto& c : cases) {
    testing::ScopedEnv editor("NUVEX_PROMPT_EDITOR", c.editor);
    testing::ScopedEnv always("NUVEX_PROMPT_EDITOR_ALWAYS", c.always);
    editor_calls_.clear();
    type("typed\n");
    auto result = next(std::vector<std::string>{"## User: hi"});
    if (c.opened) {
      // Text from the editor is never a command; the typed line waits.
      EXPECT_EQ(result, InputResult(input::Message{"/exit from the editor"}));
      EXPECT_EQ(editor_calls_, (std::vector<std::string>{"vim with 1"}));
      EXPECT_EQ(next(), InputResult(input::Message{"/exit from the editor"}));
      editor_text_ = "  \n";
      // An empty editor text falls back to the prompt.
      EXPECT_EQ(next(), InputResult(input::Message{"typed"}));
      editor_text_ = "/exit from the editor";
    } else {
      EXPECT_EQ(result, InputResult(input::Message{"typed"})) << (c.editor ? c.editor : "<unset>");
      EXPECT_TRUE(editor_calls_.empty());
    }
  }
}

TEST_F(GetInputTest, NeedsTheCompleterAttached) {
  term::EditorOptions options;
  options.input_fd = read_fd_;
  term::LineEditor bare(options);
  auto result = get_input(bare, cache_, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Editor helper not set");
}

}  // namespace
}  // namespace nuvex::cli
