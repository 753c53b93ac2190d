#include "cli/session/tool_confirmation_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "forms_driver_run.hpp"

namespace nuvex::cli {
namespace {

using forms_testing::FormsDriver;

constexpr std::string_view kDown = "\x1b[B";

std::string down(int times) {
  std::string keys;
  for (int i = 0; i < times; ++i) keys += kDown;
  return keys + "\r";
}

TEST(PromptToolConfirmation, FourChoicesWithoutAWarning) {
  struct Case {
    std::string keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {down(0), "permission:allow_once"},
      {down(1), "permission:always_allow"},
      {down(2), "permission:deny_once"},
      {down(3), "permission:cancel"},
      {"\x03", "permission:cancel"},
  };
  for (const auto& c : cases) {
    FormsDriver driver({"confirm", "developer__text_editor"});
    driver.answer("Nuvex would like to call the above tool, do you allow?", "");
    driver.answer("Cancel - Cancel the AI response and tool call", c.keys);
    EXPECT_EQ(driver.result(), c.expected) << c.keys.size();
    const std::string& seen = driver.pty().output();
    EXPECT_NE(seen.find("Always Allow - Always allow the tool call"), std::string::npos) << seen;
    EXPECT_NE(seen.find("a.txt"), std::string::npos) << "the arguments are shown first:\n" << seen;
  }
}

TEST(PromptToolConfirmation, AWarningLeavesOutAlwaysAllow) {
  struct Case {
    std::string keys;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{down(1), "permission:deny_once"}, {down(2), "permission:cancel"}}) {
    FormsDriver driver({"confirm", "developer__shell", "This command deletes files"});
    driver.answer("Do you allow this tool call?", "");
    driver.answer("Cancel - Cancel the AI response and tool call", c.keys);
    EXPECT_EQ(driver.result(), c.expected);
    const std::string& seen = driver.pty().output();
    EXPECT_EQ(seen.find("Always Allow"), std::string::npos) << seen;
    EXPECT_NE(seen.find("This command deletes files"), std::string::npos) << seen;
  }
}

TEST(PromptToolConfirmation, WithoutATerminalItFailsInsteadOfAnswering) {
  int saved = ::dup(STDIN_FILENO);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  conversation::ToolConfirmationRequest request{"req-1", "developer__shell", base::Json::object(), std::nullopt};
  auto answer = prompt_tool_confirmation(request);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "not a terminal");
}

}  // namespace
}  // namespace nuvex::cli
