// Long pastes stand in the line as placeholders and come back whole when
// the line is read.

#include <gtest/gtest.h>

#include "cli/session/paste.hpp"

namespace nuvex::cli {
namespace {

TEST(Paste, ShortPastesGoInAsTypedLongOnesAsPlaceholders) {
  auto state = std::make_shared<PasteState>();
  PasteCaptureHandler capture(state);
  const std::string exactly_limit(kPasteInlineLimit, 'x');
  const std::string over_limit(kPasteInlineLimit + 1, 'y');
  // Two hundred characters, four hundred bytes: the limit counts characters.
  std::string wide;
  for (std::size_t i = 0; i < kPasteInlineLimit; ++i) wide += "\xc3\xa9";

  EXPECT_EQ(capture.on_paste("short"), "short");
  EXPECT_EQ(capture.on_paste(exactly_limit), exactly_limit);
  EXPECT_EQ(capture.on_paste(wide), wide);
  EXPECT_EQ(capture.on_paste("one line\n"), "one line\n");
  EXPECT_EQ(capture.on_paste("a\nb\nc"), "[paste #1: 3 lines]");
  EXPECT_EQ(capture.on_paste(over_limit), "[paste #2: 1 lines]");
  EXPECT_EQ(capture.on_paste("a\nb\n"), "[paste #3: 2 lines]");
  // The line as read gets every recorded text back.
  EXPECT_EQ(state->expand("[paste #1: 3 lines]|[paste #2: 1 lines]|[paste #3: 2 lines]"),
            "a\nb\nc|" + over_limit + "|a\nb\n");

  // Every other key keeps the editor's own action; Enter submits.
  EXPECT_EQ(capture(term::Key::character(U'a'), {"", 0}).kind, term::KeyAction::Kind::Default);
  EXPECT_EQ(PasteAwareEnterHandler(state)(term::Key::of(term::KeyCode::Enter), {"ab\ncd", 1}).kind,
            term::KeyAction::Kind::Accept);
}

TEST(Paste, ExpandsPlaceholdersLeftToRightWithoutRescanning) {
  const std::vector<RecordedPaste> pastes = {
      {"[paste #1: 2 lines]", "one\ntwo"},
      // Its text holds the other placeholder: inserted text is not looked at again.
      {"[paste #2: 3 lines]", "x\n[paste #1: 2 lines]\ny"},
  };
  const std::pair<std::string, std::string> cases[] = {
      {"no pastes here", "no pastes here"},
      {"see [paste #1: 2 lines] end", "see one\ntwo end"},
      {"[paste #2: 3 lines][paste #1: 2 lines]", "x\n[paste #1: 2 lines]\nyone\ntwo"},
      {"[paste #1: 2 lines] and again [paste #1: 2 lines]", "one\ntwo and again one\ntwo"},
      {"[paste #1: 2 li", "[paste #1: 2 li"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(expand_pastes(line, pastes), expected) << line;

  // On a tie the paste recorded first wins.
  const std::vector<RecordedPaste> overlapping = {{"[p]", "first"}, {"[p]x", "second"}};
  EXPECT_EQ(expand_pastes("a[p]x", overlapping), "afirstx");
}

}  // namespace
}  // namespace nuvex::cli
