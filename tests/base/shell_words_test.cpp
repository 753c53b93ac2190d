#include "base/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::base {
namespace {

using Words = std::vector<std::string>;

struct Case {
  std::string line;
  Words words;
};

void expect_words(const std::vector<Case>& cases, ShellWordOptions options) {
  for (const auto& c : cases) {
    auto words = split_shell_words(c.line, options);
    ASSERT_TRUE(words.has_value()) << c.line << ": " << words.error().message();
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(ShellWords, SplitsByPosixQuotingWithoutExpanding) {
  expect_words(
      {
          {"cat -n ./docs/a.md README", {"cat", "-n", "./docs/a.md", "README"}},
          {"  a \t b\nc  ", {"a", "b", "c"}},
          {"'a b' \"c d\"", {"a b", "c d"}},
          {"'it''s' a'b'\"c\"", {"its", "abc"}},
          {"'' \"\"", {"", ""}},
          {"'\\n $x \"'", {"\\n $x \""}},
          {"\"\\$ \\` \\\" \\\\ \\n\"", {"$ ` \" \\ \\n"}},
          {R"(type "say \"hi\" \n $HOME `ls`")", {"type", R"(say "hi" \n $HOME `ls`)"}},
          {R"(type 'a\b' c\ d \$x *.txt ~)", {"type", R"(a\b)", "c d", "$x", "*.txt", "~"}},
          {"\"a\\\nb\"", {"ab"}},
          {"a\\\nb", {"ab"}},
          {"a#b", {"a#b"}},
          {"  ", {}},
          {"", {}},
      },
      {});
}

// The hints and the session read a command line as a script does; the
// desktop tool reads text to type, which may hold "#" and CRLF line ends.
TEST(ShellWords, CommentsAndCarriageReturnsFollowTheOptions) {
  expect_words({{"ls # a comment/x.md\nnext.txt", {"ls", "next.txt"}},
                {"a#b #c", {"a#b"}},
                {"a\rb", {"a\rb"}}},
               {.comments = true});
  expect_words({{"type #42 x", {"type", "#42", "x"}},
                {"  see \t --path  /tmp/a.png\r\n", {"see", "--path", "/tmp/a.png"}},
                {"type 'a\rb'", {"type", "a\rb"}}},
               {.carriage_return_is_blank = true});
}

TEST(ShellWords, RefusesUnfinishedQuotesAndEscapes) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"cat \"abc", "missing closing double quote"},
      {"cat 'abc", "missing closing single quote"},
      {"cat \"a\\\"", "missing closing double quote"},
      {"cat abc\\", "unexpected end of input after a backslash"},
  };
  for (const auto& c : cases)
    for (const ShellWordOptions options : {ShellWordOptions{}, ShellWordOptions{.comments = true}}) {
      auto words = split_shell_words(c.line, options);
      ASSERT_FALSE(words.has_value()) << c.line;
      EXPECT_EQ(words.error().message(), c.error) << c.line;
    }
}

}  // namespace
}  // namespace nuvex::base
