#include "core/hints/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::hints::shell_words {
namespace {

TEST(ShellWordsTest, SplitsByPosixQuoting) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"cat -n ./docs/a.md README", {"cat", "-n", "./docs/a.md", "README"}},
      {"  a \t b\nc  ", {"a", "b", "c"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"'it''s' a'b'\"c\"", {"its", "abc"}},
      {"'' \"\"", {"", ""}},
      {"'\\n $x \"'", {"\\n $x \""}},
      {"\"\\$ \\` \\\" \\\\ \\n\"", {"$ ` \" \\ \\n"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a\\ b \\'c", {"a b", "'c"}},
      {"a\\\nb", {"ab"}},
      {"ls # a comment/x.md\nnext.txt", {"ls", "next.txt"}},
      {"a#b", {"a#b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = split(c.line);
    ASSERT_TRUE(words.has_value()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(ShellWordsTest, UnterminatedQuotesAndTrailingBackslashAreErrors) {
  for (std::string line : {"cat 'a.md", "cat \"a.md", "cat \"a\\\"", "cat a\\"}) EXPECT_FALSE(split(line)) << line;
}

}  // namespace
}  // namespace nuvex::hints::shell_words
