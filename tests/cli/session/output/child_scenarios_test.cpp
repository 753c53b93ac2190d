// Output that depends on the colour decision, which is made once per process:
// these tests run this binary again as a child with the colour variables or
// the terminal they need, and compare what it wrote.

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "cli/session/output/markdown.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/session_info.hpp"
#include "cli/session/output/tool_render.hpp"
#include "fakes/pty.hpp"
#include "fakes/settings_root.hpp"
#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

constexpr std::string_view kBegin = "<<render>>";
constexpr std::string_view kEnd = "<</render>>";

constexpr const char* kHostileAnswer =
    "Answer \x1b]0;owned title\a then \x1b]52;c;ZXZpbA==\a clip \x1b[2J clear \a bell\n\n| a | b |\n|---|---|\n| "
    "\x1b[5mx\x1b[0m | y |\n";

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> child_argv() { return {self_exe(), "--gtest_filter=RenderChild.Scenario"}; }

std::string between_markers(const std::string& text) {
  auto begin = text.find(kBegin);
  auto end = text.rfind(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "<markers missing>\n" + text;
  begin += kBegin.size();
  return text.substr(begin, end - begin);
}

// The child side: plays the scenario named by NUVEX_RENDER_CHILD.
TEST(RenderChild, Scenario) {
  const char* scenario = render_testing::child_scenario();
  if (scenario == nullptr) GTEST_SKIP() << "run as a child only";
  term::write_direct(term::Stream::Out, kBegin);
  if (std::string_view(scenario) == "styled") {
    display_context_usage(30, 100);
    display_context_usage(60, 100);
    display_context_usage(90, 100);
    print_tool_header("developer__shell");
    base::Json args = {{"s", "text"}, {"n", 1}, {"z", nullptr}};
    print_params(&args, 1, false);
    render_error("bad");
    render_output_token_limit_warning();
  } else if (std::string_view(scenario) == "hostile") {
    render_message(conversation::Message::assistant().with_text(kHostileAnswer), false);
    MarkdownBuffer buffer;
    ThinkingStream thinking;
    for (const char* chunk : {"Streamed \x1b]0;ti", "tle\a and \x1b[", "2J done\a\n"}) {
      render_message_streaming(conversation::Message::assistant().with_text(chunk), buffer, thinking, false);
    }
    flush_markdown_buffer_current_theme(buffer);
  }
  term::write_direct(term::Stream::Out, kEnd);
}

class RenderChildTest : public fakes::SettingsRootTest {};

TEST_F(RenderChildTest, ForcedColourMatchesGoldenText) {
  base::ProcessSpec spec;
  spec.program = self_exe();
  spec.args = {"--gtest_filter=RenderChild.Scenario"};
  spec.env_remove = {"NO_COLOR", "CLICOLOR"};
  spec.env_set = {{"NUVEX_RENDER_CHILD", "styled"}, {"CLICOLOR_FORCE", "1"}};
  auto run = base::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error().full_message();
  EXPECT_EQ(between_markers(run->stdout_data), render_testing::fixture("styled_output.txt"));
}

// On a real terminal (colour on, highlighter on) the hostile answer still
// reaches the screen without anything that retitles, writes the clipboard,
// clears or rings: only our own SGR styles are left.
TEST_F(RenderChildTest, HostileAnswerChangesNothingOnATerminal) {
  fakes::PtyProcess::Options options;
  options.argv = child_argv();
  options.env = {{"NUVEX_RENDER_CHILD", "hostile"}};
  options.env_remove = {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR"};
  fakes::PtyProcess child(options);
  ASSERT_TRUE(child.expect(kEnd));
  child.wait();
  std::string drawn = between_markers(child.output());
  EXPECT_NE(drawn.find("Answer"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("done"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find('\a'), std::string::npos) << drawn;
  for (std::size_t at = drawn.find('\x1b'); at != std::string::npos; at = drawn.find('\x1b', at + 1)) {
    ASSERT_LT(at + 1, drawn.size());
    ASSERT_EQ(drawn[at + 1], '[') << "non-CSI escape in " << drawn;
    std::size_t end = at + 2;
    while (end < drawn.size() && ((drawn[end] >= '0' && drawn[end] <= '9') || drawn[end] == ';')) ++end;
    ASSERT_LT(end, drawn.size());
    EXPECT_EQ(drawn[end], 'm') << "not a style: " << drawn.substr(at, end - at + 1);
  }
}

}  // namespace
}  // namespace nuvex::cli::output
