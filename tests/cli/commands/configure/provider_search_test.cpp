// The provider search: the fuzzy filter over display names, the search
// dialog's loop, and moving the configured provider onto the first page.

#include "cli/commands/configure/provider_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fakes/scripted_prompter.hpp"

namespace nuvex::cli::configure {
namespace {

using testing::ScriptedPrompter;

std::vector<ProviderItem> items(std::initializer_list<const char*> labels) {
  std::vector<ProviderItem> out;
  for (const char* label : labels) out.push_back({base::to_lower(label) + "_id", label, std::string("about ") + label});
  return out;
}

std::vector<std::string> labels_of(const std::vector<ProviderItem>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.label);
  return out;
}

TEST(JaroWinkler, MatchesTheTextbookValues) {
  EXPECT_NEAR(jaro_winkler("martha", "marhta"), 0.9611, 1e-4);
  EXPECT_NEAR(jaro_winkler("dwayne", "duane"), 0.84, 1e-4);
  EXPECT_NEAR(jaro_winkler("dixon", "dicksonx"), 0.8133, 1e-4);
  EXPECT_DOUBLE_EQ(jaro_winkler("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("a", "a"), 1.0);
  // Compared by character, not by byte.
  EXPECT_DOUBLE_EQ(jaro_winkler("é", "é"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("é", "è"), 0.0);
}

TEST(FuzzyFilter, KeepsLabelsHoldingEveryWordFirstThenCloseSpellings) {
  const auto list = items({"Open Models", "OpenRouter", "Ollama", "Anthropic", "Groq"});
  // Both words are in "OpenRouter" (written without the space): it scores
  // above 1.0 and comes before the label that only resembles the query.
  const auto found = fuzzy_filter_provider_items(list, "open router");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().label, "OpenRouter");
  EXPECT_EQ(found.front(), list[1]) << "items are copied whole";
  EXPECT_EQ(labels_of(found), (std::vector<std::string>{"OpenRouter", "Open Models"}));

  // A letter missing in the middle: not a substring, kept by similarity alone.
  EXPECT_EQ(labels_of(fuzzy_filter_provider_items(list, "Antropic")), std::vector<std::string>{"Anthropic"});
  // Case plays no part, and only the label is searched.
  EXPECT_EQ(labels_of(fuzzy_filter_provider_items(list, "GROQ")), std::vector<std::string>{"Groq"});
  const std::vector<ProviderItem> unlike{{"openai", "Qx", "openai"}};
  EXPECT_TRUE(fuzzy_filter_provider_items(unlike, "openai").empty());
  EXPECT_TRUE(fuzzy_filter_provider_items(list, "zzzz").empty());
}

TEST(FuzzyFilter, EqualScoresKeepTheGivenOrder) {
  const auto list = items({"Local B", "Local A", "Local C"});
  EXPECT_EQ(labels_of(fuzzy_filter_provider_items(list, "local")),
            (std::vector<std::string>{"Local B", "Local A", "Local C"}));
}

TEST(SearchProviderDialog, AnEmptyFirstAnswerListsEveryProviderThenSearchAgain) {
  const auto list = items({"Zeta", "Alpha", "Mid"});
  ScriptedPrompter prompter;
  prompter.then("Search model providers", std::string()).then("Which model provider", std::string("alpha_id"));
  auto chosen = search_provider_dialog(prompter, list);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, "alpha_id");

  const auto& input = prompter.shown[0];
  EXPECT_EQ(input.input.placeholder, "e.g., OpenAI, Anthropic, local");
  EXPECT_EQ(input.input.default_value, std::nullopt);
  const auto* rows = prompter.last("Which model provider should we use?");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->items.size(), 4u);
  EXPECT_EQ(rows->items[0], (SelectItem{"zeta_id", "Zeta", "about Zeta"}));
  EXPECT_EQ(rows->items[3],
            (SelectItem{std::string(kSearchAgain), "Search again...", "Enter a different search term"}));
  EXPECT_EQ(rows->select.max_rows, 10u);
  EXPECT_FALSE(rows->select.filter);
  EXPECT_EQ(rows->select.initial, std::nullopt);
}

TEST(SearchProviderDialog, SearchAgainAndNoMatchesRepeatThePreviousQueryAsTyped) {
  const auto list = items({"OpenAI", "Ollama", "Groq"});
  ScriptedPrompter prompter;
  prompter.then("Search model providers", std::string("  OPENAI "))
      .then("Which model provider", std::string(kSearchAgain))
      .then("Search model providers", std::string())  // the same query again
      .then("Which model provider", std::string(kSearchAgain))
      .then("Search model providers", std::string("qqqqqq"))
      .then("Search model providers", std::string())  // no matches, again
      .then("Search model providers", std::string("groq"))
      .then("Which model provider", std::string("groq_id"));
  auto chosen = search_provider_dialog(prompter, list);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, "groq_id");
  EXPECT_EQ(prompter.unused(), 0u);

  std::vector<std::optional<std::string>> defaults;
  for (const auto& s : prompter.shown)
    if (s.kind == "input") defaults.push_back(s.input.default_value);
  EXPECT_EQ(defaults, (std::vector<std::optional<std::string>>{std::nullopt, "OPENAI", "OPENAI", "qqqqqq", "qqqqqq"}));
  EXPECT_EQ(prompter.texts("log:warning"),
            std::vector<std::string>(2, "No matching providers. Try a different search term."));
  const auto* rows = prompter.last("Which model provider");
  EXPECT_EQ(rows->items.front().value, "groq_id");
}

TEST(SearchProviderDialog, ACancelledWidgetEndsTheSearch) {
  ScriptedPrompter prompter;
  prompter.then("Search model providers", ScriptedPrompter::Cancel{});
  auto chosen = search_provider_dialog(prompter, items({"A"}));
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(term::is_interrupted(chosen.error()));
}

TEST(MoveSelectedItemIntoView, MovesOnlyAnEntryBeyondTheVisibleRows) {
  const auto listing = [](int n) {
    providers::init::ProviderListing out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(provider_types::ProviderMetadata::with_models("p" + std::to_string(i), "P", "", "", {}, "", {}),
                       providers::ProviderType::Builtin);
    return out;
  };
  const auto names = [](const providers::init::ProviderListing& l) {
    std::string out;
    for (const auto& [m, t] : l) out += m.name + " ";
    return out;
  };
  struct Case {
    bool found;
    std::size_t index;
    std::size_t visible;
    const char* expected;
  };
  const Case cases[] = {
      {false, 11, 9, "p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 "}, {true, 8, 9, "p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 "},
      {true, 9, 9, "p9 p0 p1 p2 p3 p4 p5 p6 p7 p8 p10 p11 "},   {true, 11, 9, "p11 p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 "},
      {true, 9, 10, "p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 "},
  };
  for (const auto& c : cases) {
    auto list = listing(12);
    move_selected_item_into_view(list, c.found, c.index, c.visible);
    EXPECT_EQ(names(list), c.expected) << c.found << " " << c.index << " " << c.visible;
  }
}

}  // namespace
}  // namespace nuvex::cli::configure
