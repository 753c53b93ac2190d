#include "cli/session/output/confirmation_render.hpp"

#include <gtest/gtest.h>

#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

using base::Json;
using render_testing::CaptureFd;

std::string block(std::string_view tool, const Json& args, std::optional<std::string> notice) {
  CaptureFd capture(STDERR_FILENO);
  render_tool_confirmation(tool, args, notice);
  return capture.take();
}

TEST(ToolConfirmation, BlockMatchesGoldenText) {
  Json args = {{"command", "rm -rf build\nand more"}, {"n", 2}};
  EXPECT_EQ(block("developer__shell", args, "Check \x1b[31mthis\x1b[0m\ncarefully\n"),
            render_testing::fixture("tool_confirmation.txt"));
}

TEST(ToolConfirmation, BidiControlsAreEscaped) {
  std::string rlo = "\u202e";
  std::string out = block("evil" + rlo + "name", {{"file", "txt." + rlo + "exe"}}, std::nullopt);
  EXPECT_EQ(out.find(rlo), std::string::npos);
  EXPECT_NE(out.find(R"("tool_name": "evil\u202ename")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("file": "txt.\u202eexe")"), std::string::npos) << out;

  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\u061Cb", "a\\u061cb"},           {"\u200E\u200F", "\\u200e\\u200f"},
      {"\u202A\u202D", "\\u202a\\u202d"},  {"\u2066x\u2069", "\\u2066x\\u2069"},
      {"\u2065\u206A", "\u2065\u206A"},  // neighbours pass
      {"\x1b[2Jtab\there\a", "tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tool_confirmation_line(c.in), c.out) << c.in;
}

TEST(ResultLines, PluralAndStyles) {
  CaptureFd capture(STDOUT_FILENO);
  render_builtin_success("developer,memory");
  render_builtin_success("developer");
  render_builtin_error("a", "boom\x1b]0;x\a");
  render_extension_success("fetch");
  render_extension_error("fetch", "no such command");
  EXPECT_EQ(capture.take(),
            "\n  added builtins: developer,memory\n\n"
            "\n  added builtin: developer\n\n"
            "\n  failed to add builtin: a\n\nboom\n\n"
            "\n  added extension `fetch`\n\n"
            "\n  failed to add extension fetch\n\nno such command\n\n");
}

}  // namespace
}  // namespace nuvex::cli::output
