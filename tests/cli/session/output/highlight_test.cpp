#include "cli/session/output/highlight.hpp"

#include <gtest/gtest.h>

namespace nuvex::cli::output {
namespace {

TEST(Highlight, PalettesByName) {
  for (const char* name : {"GitHub", "zenburn", "base16"}) {
    ASSERT_NE(find_palette(name), nullptr) << name;
    EXPECT_EQ(find_palette(name)->name, name);
  }
  EXPECT_EQ(find_palette("github"), nullptr);
  EXPECT_EQ(find_palette(""), nullptr);
}

// The eight-colour palette keeps the expected sequences short enough to read.
TEST(Highlight, MarkdownAndFencedCode) {
  const Palette& p = *find_palette("base16");
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"words inside names are no emphasis", "snake_case_name and 3 * 4", "snake_case_name and 3 * 4"},
      {"unclosed bold stays plain", "**bold", "**bold"},
      {"heading", "## Title", "\x1b[1;34m## Title\x1b[0m"},
      {"emphasis, code and link", "*a* `b` [c](d)",
       "\x1b[3m*a*\x1b[0m \x1b[32m`b`\x1b[0m \x1b[4;34m[c]\x1b[0m\x1b[36m(d)\x1b[0m"},
      {"list marker", "  - item", "  \x1b[33m-\x1b[0m item"},
      {"fenced code lexer", "```c\nint x = 0x1F; // \"hi\"\n```",
       "\x1b[2m```c\x1b[0m\nint x = \x1b[35m0x1F\x1b[0m; \x1b[2;3m// \"hi\"\x1b[0m\n\x1b[2m```\x1b[0m"},
      {"strings and hash comments", "```sh\necho 'a # b' # c\n```",
       "\x1b[2m```sh\x1b[0m\necho \x1b[32m'a # b'\x1b[0m \x1b[2;3m# c\x1b[0m\n\x1b[2m```\x1b[0m"},
      {"a shorter fence inside a longer one is code", "````\n```\n# not a heading\n````",
       "\x1b[2m````\x1b[0m\n```\n# not a heading\n\x1b[2m````\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(highlight_markdown(c.in, p, true), c.out) << c.name;
  EXPECT_EQ(highlight_markdown("## Title\n*a*", p, false), "## Title\n*a*");
}

}  // namespace
}  // namespace nuvex::cli::output
