#include "term/table.hpp"

#include <gtest/gtest.h>

#include "term/style.hpp"

namespace nuvex::term {
namespace {

Table sample() {
  Table t;
  t.set_header({"left", "centre", "right"});
  t.add_row({"a", "b", "c"});
  t.add_row({"long cell", "mid", "12345"});
  t.set_alignment(1, Align::Center);
  t.set_alignment(2, Align::Right);
  return t;
}

TEST(Table, MarkdownLookAlignsEachColumn) {
  EXPECT_EQ(sample().render(),
            "| left      | centre | right |\n"
            "|-----------|--------|-------|\n"
            "| a         |   b    |     c |\n"
            "| long cell |  mid   | 12345 |");
}

TEST(Table, AsciiLookFramesEveryRow) {
  TableOptions options;
  options.style = TableStyle::Ascii;
  EXPECT_EQ(sample().render(options),
            "+-----------+--------+-------+\n"
            "| left      | centre | right |\n"
            "+===========+========+=======+\n"
            "| a         |   b    |     c |\n"
            "+-----------+--------+-------+\n"
            "| long cell |  mid   | 12345 |\n"
            "+-----------+--------+-------+");
}

TEST(Table, WrapsTheWidestColumnToFitTheWidth) {
  Table t;
  t.set_header({"key", "value"});
  t.add_row({"k", "the quick brown fox jumps"});
  t.add_row({"x", "abcdefghijklmnop"});
  TableOptions options;
  options.max_width = 20;
  std::string drawn = t.render(options);
  EXPECT_EQ(drawn,
            "| key | value      |\n"
            "|-----|------------|\n"
            "| k   | the quick  |\n"
            "|     | brown fox  |\n"
            "|     | jumps      |\n"
            "| x   | abcdefghij |\n"
            "|     | klmnop     |");
  std::size_t pos = 0;
  while (pos < drawn.size()) {
    std::size_t nl = drawn.find('\n', pos);
    std::string_view line = std::string_view(drawn).substr(pos, nl == std::string::npos ? nl : nl - pos);
    EXPECT_LE(display_width(line), 20u) << line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

TEST(Table, MeasuresWideCharactersAndFillsShortRows) {
  Table t;
  t.set_header({"名前", "n"});
  t.add_row({"ab"});
  t.set_alignment(0, Align::Right);
  EXPECT_EQ(t.render(),
            "| 名前 | n |\n"
            "|------|---|\n"
            "|   ab |   |");
  EXPECT_EQ(Table().render(), "");
}

TEST(WrapText, BreaksAtSpacesThenInsideWords) {
  EXPECT_EQ(wrap_text("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap_text("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
  EXPECT_EQ(wrap_text("a\n\nb", 5), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(wrap_text("日本語", 4), (std::vector<std::string>{"日本", "語"}));
  EXPECT_EQ(wrap_text("fits as is", 80), (std::vector<std::string>{"fits as is"}));
}

}  // namespace
}  // namespace nuvex::term
