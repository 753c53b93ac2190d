#include "term/style.hpp"

#include <gtest/gtest.h>

namespace nuvex::term {
namespace {

ColorInputs inputs(bool tty, const char* term = nullptr, const char* no_color = nullptr, const char* clicolor = nullptr,
                   const char* force = nullptr) {
  auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  ColorInputs in;
  in.is_terminal = tty;
  in.term = opt(term);
  in.no_color = opt(no_color);
  in.clicolor = opt(clicolor);
  in.clicolor_force = opt(force);
  return in;
}

TEST(ColorDecision, FollowsTheEnvironmentConventions) {
  struct Case {
    const char* name;
    ColorInputs in;
    bool expected;
  };
  const Case cases[] = {
      {"terminal", inputs(true), true},
      {"pipe", inputs(false), false},
      {"dumb terminal", inputs(true, "dumb"), false},
      {"NO_COLOR on a terminal", inputs(true, nullptr, "1"), false},
      {"empty NO_COLOR is ignored", inputs(true, nullptr, ""), true},
      {"NO_COLOR beats CLICOLOR_FORCE", inputs(false, nullptr, "1", nullptr, "1"), false},
      {"CLICOLOR_FORCE on a pipe", inputs(false, nullptr, nullptr, nullptr, "1"), true},
      {"CLICOLOR_FORCE=0 forces nothing", inputs(false, nullptr, nullptr, nullptr, "0"), false},
      {"CLICOLOR_FORCE beats TERM=dumb", inputs(false, "dumb", nullptr, nullptr, "1"), true},
      {"CLICOLOR=0 on a terminal", inputs(true, nullptr, nullptr, "0"), false},
      {"CLICOLOR=1 on a pipe", inputs(false, nullptr, nullptr, "1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_colors(c.in), c.expected) << c.name;
}

TEST(Paint, WrapsTextInOneSgrSequence) {
  EXPECT_EQ(paint(Style{}.red(), "x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(paint(Style{}.cyan().bold(), "Paths:"), "\x1b[1;36mPaths:\x1b[0m");
  EXPECT_EQ(paint(Style{}.dim().italic().yellow(), "w"), "\x1b[2;3;33mw\x1b[0m");
  EXPECT_EQ(paint(Style{}.black().on(Color::Cyan), " nuvex "), "\x1b[30;46m nuvex \x1b[0m");
  EXPECT_EQ(paint(Style{}.on(Color::Red).white().bold(), "x"), "\x1b[1;37;41mx\x1b[0m");
  EXPECT_EQ(paint(Style{}, "plain"), "plain");
  EXPECT_EQ(paint(Style{}.green(), ""), "");
}

TEST(StripEscapes, RemovesWholeSequencesAndKeepsText) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"\x1b[1;36mPaths:\x1b[0m", "Paths:"},
      {"a\x1b]0;title\x07z", "az"},           // OSC ended by BEL
      {"a\x1b]52;c;aGk=\x1b\\z", "az"},       // OSC ended by ST
      {"\x1b[2Jclear", "clear"},              // CSI with no parameters' meaning kept
      {"\x1bPdcs body\x1b\\after", "after"},  // DCS
      {"x\x1b(By", "xy"},                     // charset selection (nF)
      {"x\x1b"
       "7y",
       "xy"},                 // two-byte ESC sequence
      {"tail\x1b[", "tail"},  // truncated CSI
      {"bell\a and tab\t stay", "bell\a and tab\t stay"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escapes(c.in), c.out) << c.in;
}

TEST(DisplayWidth, CountsTerminalColumns) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);  // combining acute accent
  EXPECT_EQ(display_width("\x1b[31mred\x1b[0m"), 3u);
  EXPECT_EQ(display_width("\xff\xfe"), 2u);  // ill-formed bytes: one column each
  EXPECT_EQ(display_width(""), 0u);
}

TEST(CutToWidth, KeepsWholeCharactersWithinTheColumns) {
  struct Case {
    std::string_view text;
    std::size_t columns;
    std::string_view kept;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"日本語", 5, "日本"},                   // a wide character never straddles the edge
      {"\x1b[2mdim\x1b[0m text", 5, "dim t"},  // escapes take no room and are dropped
      {"e\u0301e\u0301", 1, "e\u0301"},        // a combining mark stays with its letter
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_width(c.text, c.columns), c.kept) << c.text;
}

}  // namespace
}  // namespace nuvex::term
