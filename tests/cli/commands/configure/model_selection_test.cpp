// Choosing a model: the whole short list, the recommended list of a long
// one, the search with its 30-row window, and the typed name.

#include "cli/commands/configure/model_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scripted_prompter.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::cli::configure {
namespace {

using provider_types::ModelInfo;
using provider_types::ProviderMetadata;
using testing::ScriptedPrompter;

std::vector<std::string> names(int n, const std::string& stem = "model-") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

ProviderMetadata metadata(std::vector<std::string> known = {}) {
  std::vector<ModelInfo> models;
  for (auto& name : known) {
    ModelInfo m;
    m.name = std::move(name);
    models.push_back(std::move(m));
  }
  return ProviderMetadata::with_models("p", "P", "", "default-model", std::move(models), "", {});
}

std::vector<std::string> values(const ScriptedPrompter::Shown& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.value);
  return out;
}

TEST(SelectModelFromList, TenNamesAreListedWholeAndElevenSwitchToTheRecommendedList) {
  {
    ScriptedPrompter prompter;
    prompter.then("Select a model:", std::string("model-9"));
    auto chosen = select_model_from_list(prompter, names(10), metadata({"model-3"}));
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(*chosen, "model-9");
    auto rows = values(prompter.shown[0]);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows.front(), "model-0");
    EXPECT_EQ(prompter.shown[0].items.back(), (SelectItem{"__unlisted__", "Enter a model not listed...", ""}));
    EXPECT_EQ(prompter.shown[0].select.max_rows, std::nullopt);
    EXPECT_FALSE(prompter.shown[0].select.filter);
  }
  {
    // A known model the provider does not serve is not recommended; the
    // known list's order wins.
    ScriptedPrompter prompter;
    prompter.then("Select a model:", std::string("model-2"));
    auto chosen = select_model_from_list(prompter, names(11), metadata({"model-7", "absent", "model-2"}));
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(*chosen, "model-2");
    const auto& list = prompter.shown[0];
    EXPECT_EQ(values(list), (std::vector<std::string>{"search_all", "model-7", "model-2", "__unlisted__"}));
    EXPECT_EQ(list.items[0], (SelectItem{"search_all", "Search all models...", "Search complete model list"}));
    EXPECT_EQ(list.items[1].hint, "Recommended");
  }
}

TEST(SelectModelFromList, WithoutRecommendedModelsTheSearchStartsAtOnce) {
  ScriptedPrompter prompter;
  prompter.then("Filtering models", std::string("MODEL-1")).then("Select a model:", std::string("model-10"));
  auto chosen = select_model_from_list(prompter, names(11), metadata({"other"}));
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, "model-10");
  ASSERT_GE(prompter.shown.size(), 3u);
  EXPECT_EQ(prompter.shown[0].kind, "clear");
  EXPECT_EQ(prompter.shown[1].text, "\U0001F50D 11 models available. Type to filter.");
  EXPECT_EQ(prompter.shown[2].input.placeholder, "e.g., gpt, sonnet, llama, qwen");
  // Capitals find the lower-case names.
  EXPECT_EQ(values(*prompter.last("Select a model:")),
            (std::vector<std::string>{"__new_search__", "model-1", "model-10", "__unlisted__"}));
}

TEST(InteractiveModelSearch, ThirtyMatchesAreListedWholeAndThirtyOneAreCut) {
  {
    ScriptedPrompter prompter;
    prompter.then("Filtering models", std::string()).then("Select a model:", std::string("model-29"));
    ASSERT_TRUE(interactive_model_search(prompter, names(30), "d"));
    const auto* list = prompter.last("Select a model:");
    ASSERT_EQ(list->items.size(), 32u);
    EXPECT_EQ(list->items[0], (SelectItem{"__new_search__", "Start a new search...", "Enter a different search term"}));
    EXPECT_EQ(list->items[30].value, "model-29");
  }
  {
    // The refine row keeps the query: an empty answer shows the same list.
    ScriptedPrompter prompter;
    prompter.then("Filtering models", std::string("model"))
        .then("Select a model:", std::string("__refine__"))
        .then("Filtering models", std::string())
        .then("Select a model:", std::string("model-0"));
    auto chosen = interactive_model_search(prompter, names(31), "d");
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(*chosen, "model-0");
    std::vector<const ScriptedPrompter::Shown*> lists;
    for (const auto& s : prompter.shown)
      if (s.kind == "select") lists.push_back(&s);
    ASSERT_EQ(lists.size(), 2u);
    for (const auto* list : lists) {
      ASSERT_EQ(list->items.size(), 32u);
      EXPECT_EQ(list->items[0],
                (SelectItem{"__refine__", "Refine search to see more (showing 30 of 31 results)", "Too many matches"}));
      EXPECT_EQ(list->items[30].value, "model-29");
      EXPECT_EQ(list->items[31].value, "__unlisted__");
    }
    EXPECT_EQ(prompter.last("Filtering models")->input.default_value, "model");
  }
}

TEST(InteractiveModelSearch, NoMatchesOfferANewSearchOrATypedName) {
  ScriptedPrompter prompter;
  prompter.then("Filtering models", std::string("zzz"))
      .then("No matching models", std::string("__new_search__"))
      .then("Filtering models", std::string("qqq"))
      .then("No matching models", std::string("__unlisted__"))
      .then("Enter the model name:", std::string("   "))
      .then("Enter the model name:", std::string("  my-model  "));
  auto chosen = interactive_model_search(prompter, names(3), "the-default");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, "my-model");
  EXPECT_EQ(prompter.texts("refused"), std::vector<std::string>{"Please enter a model name"});
  std::vector<std::optional<std::string>> defaults;
  for (const auto& s : prompter.shown)
    if (s.kind == "input" && s.text.starts_with("Filtering")) defaults.push_back(s.input.default_value);
  EXPECT_EQ(defaults, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}))
      << "a new search starts empty";
  EXPECT_EQ(prompter.last("Enter the model name:")->input.placeholder, "the-default");
}

TEST(SelectModelFromList, ACancelledListIsTheError) {
  ScriptedPrompter prompter;
  prompter.then("Select a model:", ScriptedPrompter::Cancel{});
  auto chosen = select_model_from_list(prompter, names(2), metadata());
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(term::is_interrupted(chosen.error()));
}

}  // namespace
}  // namespace nuvex::cli::configure
