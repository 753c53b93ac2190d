#include "mcp_servers/computercontroller/command_words.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp_servers::computercontroller {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, SplitsAsAShellDoesWithoutExpanding) {
  struct Case {
    std::string_view command;
    Words words;
  };
  const Case cases[] = {
      {"  see \t --path  /tmp/a.png\n", {"see", "--path", "/tmp/a.png"}},
      {"type \"hello world\" --return", {"type", "hello world", "--return"}},
      {"type 'it''s' x", {"type", "its", "x"}},
      {R"(type "say \"hi\" \n $HOME `ls`")", {"type", R"(say "hi" \n $HOME `ls`)"}},
      {R"(type 'a\b' c\ d \$x)", {"type", R"(a\b)", "c d", "$x"}},
      {"type '' \"\"", {"type", "", ""}},
      {"type #42 *.txt ~", {"type", "#42", "*.txt", "~"}},
      {"type a\\\nb", {"type", "ab"}},
      {"  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = split_command_words(c.command);
    ASSERT_TRUE(words.has_value()) << c.command << ": " << words.error().message();
    EXPECT_EQ(*words, c.words) << c.command;
  }
}

TEST(CommandWords, RefusesUnfinishedQuotesAndEscapes) {
  struct Case {
    std::string_view command;
    std::string_view error;
  };
  const Case cases[] = {
      {"type \"abc", "missing closing double quote"},
      {"type 'abc", "missing closing single quote"},
      {"type \"a\\\"", "missing closing double quote"},
      {"type abc\\", "unexpected end of input after a backslash"},
  };
  for (const auto& c : cases) {
    auto words = split_command_words(c.command);
    ASSERT_FALSE(words.has_value()) << c.command;
    EXPECT_EQ(words.error().message(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
