#include "cli/session/output/session_info.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "fakes/settings_root.hpp"
#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

using render_testing::CaptureFd;
using render_testing::PtyStdout;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string gauge(std::uint64_t total, std::uint64_t limit) {
  CaptureFd capture(STDOUT_FILENO);
  display_context_usage(total, limit);
  return capture.take();
}

TEST(FormatTokens, ScalesWithEvenRounding) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},           {999, "999"},       {1'000, "1k"},       {1'500, "2k"},       {2'500, "2k"},
      {200'000, "200k"},  {999'999, "1000k"}, {1'000'000, "1.0M"}, {1'234'567, "1.2M"}, {1'250'000, "1.2M"},
      {1'350'000, "1.4M"}};
  for (const auto& c : cases) EXPECT_EQ(format_tokens(c.count), c.text) << c.count;
}

TEST(ContextGauge, BarPercentAndCounts) {
  struct Case {
    std::uint64_t total, limit;
    int filled;
    const char* tail;
  };
  const Case cases[] = {
      {0, 1000, 0, " 0% 0/1k\n"},     {494, 1000, 10, " 49% 494/1k\n"}, {496, 1000, 10, " 50% 496/1k\n"},
      {84, 100, 17, " 84% 84/100\n"}, {85, 100, 17, " 85% 85/100\n"},   {150'000, 100'000, 20, " 100% 150k/100k\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gauge(c.total, c.limit), "  " + repeat("━", c.filled) + repeat("╌", 20 - c.filled) + c.tail)
        << c.total << "/" << c.limit;
  }
  EXPECT_EQ(gauge(5, 0), "  context usage unavailable (context limit is 0)\n");
}

TEST(SessionInfo, HeaderLinesWithoutATitleInAPipe) {
  auto render = [](bool resume, std::optional<std::string> id) {
    CaptureFd capture(STDOUT_FILENO);
    display_session_info(resume, "openai", "gpt-x", id);
    return capture.take();
  };
  std::string cwd = std::filesystem::current_path().native();
  std::string out = render(false, std::nullopt);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  auto lines = [&] {
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < out.size()) {
      auto nl = out.find('\n', start);
      v.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  }();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  // Rows of the drawing are 9, 7 and 6 characters wide, each between two-space gaps.
  EXPECT_EQ(base::count_code_points(lines[1].substr(2, lines[1].find("  ●") - 2)), 9u);
  EXPECT_TRUE(lines[1].ends_with("  ● ephemeral · openai gpt-x")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("     " + cwd)) << lines[2];
  EXPECT_EQ(base::count_code_points(lines[2].substr(2, lines[2].find("      /") - 2)), 7u);
  EXPECT_TRUE(lines[3].ends_with("     nuvex is ready")) << lines[3];
  EXPECT_EQ(base::count_code_points(lines[3].substr(2, lines[3].size() - 2 - 19)), 6u);

  out = render(false, "20260101_1");
  EXPECT_NE(out.find("● new session · openai gpt-x\n"), std::string::npos);
  EXPECT_NE(out.find("   20260101_1 · " + cwd + "\n"), std::string::npos) << out;
  EXPECT_NE(render(true, std::nullopt).find("● resuming ·"), std::string::npos);
  EXPECT_NE(render(true, "id").find("● resuming ·"), std::string::npos);
}

TEST(SessionInfo, TitleSequenceOnlyOnATerminal) {
  EXPECT_EQ(terminal_title_sequence("my\tproj\x1b\n\x9b"), "\x1b]0;🌀 myproj\a");
  PtyStdout pty;
  display_session_info(false, "p", "m", std::nullopt);
  std::string out = pty.take();
  std::string name = std::filesystem::current_path().filename().native();
  EXPECT_TRUE(out.starts_with("\x1b]0;🌀 " + name + "\a\n")) << out;
}

TEST(CostLine, CacheTextAndTotals) {
  auto line = [](conversation::Usage usage) {
    CaptureFd capture(STDERR_FILENO);
    print_cost_line(0.01234, usage);
    return capture.take();
  };
  conversation::Usage usage;
  usage.input_tokens = 100;
  usage.output_tokens = 50;
  usage.cache_write_input_tokens = 10;
  EXPECT_EQ(line(usage), "Cost: $0.0123 USD (150 tokens: in 100 (10 cache write), out 50)\n");
  usage.cache_read_input_tokens = 7;
  EXPECT_EQ(line(usage), "Cost: $0.0123 USD (150 tokens: in 100 (7 cache read, 10 cache write), out 50)\n");
  usage.cache_write_input_tokens = 0;
  EXPECT_EQ(line(usage), "Cost: $0.0123 USD (150 tokens: in 100 (7 cache read), out 50)\n");
  EXPECT_EQ(line({}), "Cost: $0.0123 USD (0 tokens: in 0, out 0)\n");
}

class SessionInfoSettingsTest : public fakes::SettingsRootTest {};

TEST_F(SessionInfoSettingsTest, UnknownPriceGivesNoCostLine) {
  CaptureFd capture(STDERR_FILENO);
  display_cost_usage("nobody", "no-model", conversation::Usage{1, 2, 3, 0, 0});
  EXPECT_EQ(capture.take(), "");
}

TEST(Prompts, ListingAndDetails) {
  {
    CaptureFd capture(STDOUT_FILENO);
    render_prompts({{"ext", {"one", "two\x1b]0;x\a"}}});
    EXPECT_EQ(capture.take(), "\n ext\n  - one\n  - two\n\n");
  }
  PromptInfo info;
  info.name = "review";
  info.description = "Reviews \x1b[2Jcode";
  info.extension = "git";
  info.arguments = std::vector<mcp::PromptArgument>{
      {"path", "File to review", true}, {"depth", std::nullopt, std::nullopt}, {"style", "tone", false}};
  CaptureFd capture(STDOUT_FILENO);
  render_prompt_info(info);
  EXPECT_EQ(capture.take(),
            "\n Extension: git\n Prompt: review\n\n Reviews code\n\n Arguments:\n  path (required) File to review\n  "
            "depth (optional) \n  style (optional) tone\n\n");
}

TEST(Prompts, EmptyArgumentListStillShowsTheHeading) {
  PromptInfo info;
  info.name = "p";
  info.arguments = std::vector<mcp::PromptArgument>{};
  CaptureFd capture(STDOUT_FILENO);
  render_prompt_info(info);
  EXPECT_EQ(capture.take(), "\n Prompt: p\n\n Arguments:\n\n");
}

TEST(Notices, ModeMessageAndBanner) {
  CaptureFd capture(STDOUT_FILENO);
  nuvex_mode_message("auto");
  display_banner({"one\r\ntwo\n", "three"});
  EXPECT_EQ(capture.take(), "\nmode: auto\none\ntwo\nthree\n");
}

}  // namespace
}  // namespace nuvex::cli::output
