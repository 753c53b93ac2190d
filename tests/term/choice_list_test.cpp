// The choice list's state, driven by keys: filtering, focus, the window of
// rows on screen and the ticks of a multi-select.

#include "term/choice_list.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace nuvex::term {
namespace {

using Outcome = ChoiceList::Outcome;

std::vector<Choice> providers() {
  return {{"openai", "OpenAI", "GPT models"},          {"anthropic", "Anthropic", ""}, {"ollama", "Ollama", "local"},
          {"openrouter", "OpenRouter", "many models"}, {"groq", "Groq", ""},           {"zed", "Éclair Zed", ""}};
}

Outcome type(ChoiceList& list, std::string_view text) {
  Outcome last = Outcome::Unchanged;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = base::decode_code_point(text, i);
    last = list.handle(Key::character(cp.value));
    i += cp.size;
  }
  return last;
}

std::vector<std::string> matched_values(const ChoiceList& list) {
  std::vector<std::string> out;
  for (auto i : list.matches()) out.push_back(list.rows()[i].value);
  return out;
}

TEST(ChoiceListFilter, NarrowsToLabelsHoldingTheTextInAnyCase) {
  struct Case {
    const char* typed;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"", {"openai", "anthropic", "ollama", "openrouter", "groq", "zed"}},
      {"OPEN", {"openai", "openrouter"}},
      {"rO", {"anthropic", "openrouter", "groq"}},  // anywhere in the label, not only at its start
      {"gpt", {}},                                  // the label, not the hint ("GPT models")
      {"éCLAIR", {"zed"}},                          // beyond ASCII too
      {"models", {}},                               // hints are not searched
      {"kj", {}},                                   // j and k type while filtering
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ChoiceList list(providers(), {.filter = true});
    type(list, c.typed);
    EXPECT_EQ(matched_values(list), c.values);
    EXPECT_EQ(list.filter_text(), c.typed);
  }
}

TEST(ChoiceListFilter, FocusStaysOnItsRowWhileItMatchesAndNothingIsChosenWithoutAMatch) {
  ChoiceList list(providers(), {.filter = true});
  list.focus_value("openrouter");
  type(list, "o");
  EXPECT_EQ(list.focused(), 3u);  // OpenRouter still matches
  type(list, "l");                // "ol": only Ollama
  EXPECT_EQ(list.focused(), 2u);
  type(list, "x");
  EXPECT_EQ(list.focused(), std::nullopt);
  EXPECT_EQ(list.handle(Key::of(KeyCode::Enter)), Outcome::Unchanged);
  EXPECT_EQ(list.handle(Key::of(KeyCode::Down)), Outcome::Unchanged);
  // Backspace widens again, a whole character at a time.
  EXPECT_EQ(list.handle(Key::of(KeyCode::Backspace)), Outcome::Changed);
  EXPECT_EQ(matched_values(list), std::vector<std::string>{"ollama"});
  list.handle(Key::of(KeyCode::Backspace));
  list.handle(Key::of(KeyCode::Backspace));
  EXPECT_EQ(list.matches().size(), 6u);
  EXPECT_EQ(list.handle(Key::of(KeyCode::Backspace)), Outcome::Unchanged);  // nothing left to take
  list.handle(Key::character(U'é'));
  EXPECT_EQ(list.filter_text(), "é");
  list.handle(Key::of(KeyCode::Backspace));
  EXPECT_EQ(list.filter_text(), "");
  // A paste types its first line.
  list.handle(Key{KeyCode::Paste, 0, 0, 0, "groq\nrest"});
  EXPECT_EQ(matched_values(list), std::vector<std::string>{"groq"});
  EXPECT_EQ(list.handle(Key::of(KeyCode::Enter)), Outcome::Submit);
  EXPECT_EQ(list.focused(), 4u);
}

TEST(ChoiceListKeys, MoveWithinTheEndsAndTypeNothingWithoutAFilter) {
  ChoiceList list(providers(), {});
  EXPECT_EQ(list.handle(Key::of(KeyCode::Up)), Outcome::Unchanged);  // already first
  EXPECT_EQ(list.handle(Key::character(U'j')), Outcome::Changed);
  EXPECT_EQ(list.handle(Key::ctrl('n')), Outcome::Changed);
  EXPECT_EQ(list.handle(Key::character(U'k')), Outcome::Changed);
  EXPECT_EQ(list.focused(), 1u);
  EXPECT_EQ(type(list, "xo"), Outcome::Unchanged);
  EXPECT_EQ(list.filter_text(), "");
  EXPECT_EQ(list.handle(Key::character(U' ')), Outcome::Unchanged);  // ticks only in a multi-select
  EXPECT_EQ(list.handle(Key::ctrl('c')), Outcome::Cancel);
  list.focus_value("no such value");
  EXPECT_EQ(list.focused(), 1u);
}

TEST(ChoiceListWindow, ScrollsAsLittleAsKeepsTheFocusOnScreen) {
  std::vector<Choice> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({std::to_string(i), "row " + std::to_string(i)});
  ChoiceList list(rows, {.filter = true, .max_rows = 5});
  auto window = [&](std::size_t room) {
    auto w = list.window(room);
    return std::pair{w.first, w.count};
  };
  EXPECT_EQ(window(30), std::pair(0ul, 5ul));  // the row limit is below the room
  EXPECT_EQ(window(3), std::pair(0ul, 3ul));   // and the room below the limit
  for (int i = 0; i < 6; ++i) list.handle(Key::of(KeyCode::Down));
  EXPECT_EQ(window(5), std::pair(2ul, 5ul));  // focus on position 6, the window's last row
  for (int i = 0; i < 3; ++i) list.handle(Key::of(KeyCode::Up));
  EXPECT_EQ(window(5), std::pair(2ul, 5ul));  // position 3 is still on screen: no scroll
  for (int i = 0; i < 2; ++i) list.handle(Key::of(KeyCode::Up));
  EXPECT_EQ(window(5), std::pair(1ul, 5ul));
  for (int i = 0; i < 30; ++i) list.handle(Key::of(KeyCode::Down));
  EXPECT_EQ(list.focused(), 19u);
  EXPECT_EQ(window(5), std::pair(15ul, 5ul));
  // Filtering starts the window over; fewer matches than rows show them all.
  type(list, "1");  // row 1, rows 10-19: eleven matches, the focus (row 19) kept
  EXPECT_EQ(list.matches().size(), 11u);
  EXPECT_EQ(window(5), std::pair(6ul, 5ul));
  type(list, "9");
  EXPECT_EQ(window(5), std::pair(0ul, 1ul));
  type(list, "x");
  EXPECT_EQ(window(5), std::pair(0ul, 0ul));
}

TEST(ChoiceListMultiple, SpaceTicksTheFocusedRowAndTicksSurviveTheFilter) {
  ChoiceList list(providers(), {.filter = true, .multiple = true});
  list.tick_values({"groq", "nope"});
  EXPECT_EQ(list.ticked_values(), std::vector<std::string>{"groq"});
  type(list, "open");
  list.handle(Key::character(U' '));  // OpenAI
  list.handle(Key::of(KeyCode::Down));
  list.handle(Key::character(U' '));      // OpenRouter
  list.handle(Key::character(U' '));      // and off again
  list.handle(Key::character(U' '));      // and on
  EXPECT_EQ(list.filter_text(), "open");  // Space ticks, it does not type
  // Row order, with Groq hidden by the filter still ticked.
  EXPECT_EQ(list.ticked_values(), (std::vector<std::string>{"openai", "openrouter", "groq"}));
  EXPECT_EQ(list.handle(Key::of(KeyCode::Enter)), Outcome::Submit);
}

TEST(ChoiceListMultiple, AnEmptyAnswerIsRefusedOnlyWhenRequired) {
  ChoiceList optional(providers(), {.multiple = true});
  EXPECT_EQ(optional.handle(Key::of(KeyCode::Enter)), Outcome::Submit);
  EXPECT_TRUE(optional.ticked_values().empty());

  ChoiceList required(providers(), {.multiple = true, .required = true});
  EXPECT_EQ(required.handle(Key::of(KeyCode::Enter)), Outcome::Changed);
  EXPECT_EQ(required.message(), "Please select at least one option");
  // The refusal lasts until the next key, even one that does nothing else.
  EXPECT_EQ(required.handle(Key::of(KeyCode::Up)), Outcome::Changed);
  EXPECT_EQ(required.message(), "");
  required.handle(Key::character(U' '));
  EXPECT_EQ(required.handle(Key::of(KeyCode::Enter)), Outcome::Submit);
  EXPECT_EQ(required.ticked_values(), std::vector<std::string>{"openai"});
}

}  // namespace
}  // namespace nuvex::term
