#include "core/inventory/models.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_catalog.hpp"

namespace nuvex::inventory {
namespace {

canonical::CanonicalModel record(std::string name, std::optional<std::string> family, std::size_t limit,
                                 std::optional<bool> reasoning = true) {
  auto m = nuvex::testing::model_record(limit, std::nullopt, reasoning);
  m.name = std::move(name);
  m.family = std::move(family);
  return m;
}

class InventoryModels : public ::testing::Test {
 protected:
  static canonical::CanonicalModelRegistry catalog() {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "gpt-4o", record("GPT-4o", "gpt", 128000));
    testing::add_model(c, "openai", "gpt-4o-mini", record("GPT-4o mini", "gpt-mini", 128000, false));
    testing::add_model(c, "anthropic", "claude-sonnet-4", record("Claude Sonnet 4", "claude-sonnet", 200000));
    testing::add_model(c, "anthropic", "claude-sonnet-3-7", record("Claude Sonnet 3.7", "claude-sonnet", 200000));
    testing::add_model(c, "anthropic", "claude-sonnet-x", record("Claude Sonnet X", "claude-sonnet-x", 200000));
    // Two endpoints of one model under different names.
    for (const char* family : {"databricks", "databricks_v2"}) {
      for (const char* id : {"claude-ep", "nuvex-claude-ep", "a.b.c", "x.y.z", "plain-one", "plain-two"})
        testing::add_model(c, family, id, record("Claude Sonnet 4", "claude-sonnet", 200000));
    }
    return c;
  }
  nuvex::testing::ScopedCatalog scoped_{catalog()};
};

std::vector<std::string> ids_of(const std::vector<InventoryModel>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST_F(InventoryModels, KnownAndUnknownIdsAreDescribed) {
  EXPECT_EQ(
      enriched_model("openai", "gpt-4o-2024-08-06", 5),
      (InventoryModel{
          .id = "gpt-4o-2024-08-06", .name = "GPT-4o", .family = "gpt", .context_limit = 128000, .reasoning = true}));
  EXPECT_EQ(enriched_model("openai", "mystery", std::nullopt), (InventoryModel{.id = "mystery", .name = "mystery"}));
  EXPECT_EQ(enriched_model("openai", "mystery", 4096),
            (InventoryModel{.id = "mystery", .name = "mystery", .context_limit = 4096}));
}

TEST_F(InventoryModels, FoldingAndMarkingPerFamily) {
  struct Case {
    std::string family;
    std::vector<std::string> ids;
    std::vector<std::string> kept;
    std::vector<bool> recommended;
  };
  const std::vector<Case> cases = {
      // One catalog model under two spellings: the first id stays.
      {"openai",
       {"gpt-4o", "GPT-4o", "gpt-4o-mini", "mystery"},
       {"gpt-4o", "gpt-4o-mini", "mystery"},
       {true, true, false}},
      // Only the first of a family is marked; a family that merely begins
      // with a recommended one is not.
      {"anthropic",
       {"claude-sonnet-4", "claude-sonnet-3-7", "claude-sonnet-x"},
       {"claude-sonnet-4", "claude-sonnet-3-7", "claude-sonnet-x"},
       {true, false, false}},
      // Duplicates stay and nothing is looked up or marked.
      {"litellm",
       {"gpt-4o", "gpt-4o", "claude-sonnet-4"},
       {"gpt-4o", "gpt-4o", "claude-sonnet-4"},
       {false, false, false}},
      // Dotted endpoints are distinct deployments; plain ones fold by name.
      {"databricks_v2",
       {"a.b.c", "x.y.z", "plain-one", "plain-two"},
       {"a.b.c", "x.y.z", "plain-one"},
       {true, false, false}},
      // The prefixed endpoint of a model replaces the other, in either order.
      {"databricks", {"claude-ep", "nuvex-claude-ep"}, {"nuvex-claude-ep"}, {true}},
      {"databricks", {"nuvex-claude-ep", "claude-ep"}, {"nuvex-claude-ep"}, {true}},
      {"databricks_v2", {"claude-ep", "a.b.c", "nuvex-claude-ep"}, {"nuvex-claude-ep", "a.b.c"}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + ": " + c.ids.front());
    const auto rows = enrich_model_ids_with_canonical(c.family, c.ids);
    EXPECT_EQ(ids_of(rows), c.kept);
    std::vector<bool> recommended;
    for (const auto& row : rows) recommended.push_back(row.recommended);
    EXPECT_EQ(recommended, c.recommended);
  }
  const auto litellm = enrich_model_ids_with_canonical("litellm", {"gpt-4o"});
  EXPECT_EQ(litellm.front(), (InventoryModel{.id = "gpt-4o", .name = "gpt-4o"}));
}

TEST_F(InventoryModels, KnownModelsFoldOnNameAndKeepTheirOwnLimit) {
  const std::vector<provider_types::ModelInfo> known = {
      {.name = "gpt-4o", .context_limit = 1000},
      {.name = "GPT-4o", .context_limit = 2000},
      {.name = "local-model", .context_limit = 8192},
  };
  const auto rows = configured_models_to_inventory("openai", known);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].context_limit, 128000u);
  EXPECT_TRUE(rows[0].recommended);
  EXPECT_EQ(rows[1], (InventoryModel{.id = "local-model", .name = "local-model", .context_limit = 8192}));
}

TEST_F(InventoryModels, StoredListWinsOnceRefreshedEvenWhenEmpty) {
  const std::vector<provider_types::ModelInfo> known = {{.name = "local-model"}};
  const InventorySnapshot refreshed_empty{.last_updated_at = std::chrono::system_clock::now()};
  const InventorySnapshot only_attempted{.last_refresh_attempt_at = std::chrono::system_clock::now()};
  EXPECT_TRUE(inventory_models_from_snapshot(refreshed_empty, "openai", known, true).empty());
  EXPECT_EQ(inventory_models_from_snapshot(refreshed_empty, "openai", known, false).size(), 1u);
  EXPECT_EQ(inventory_models_from_snapshot(only_attempted, "openai", known, true).size(), 1u);
  EXPECT_EQ(inventory_models_from_snapshot(std::nullopt, "openai", known, true).size(), 1u);
}

TEST_F(InventoryModels, JsonUsesCamelCaseAndNulls) {
  EXPECT_EQ(to_json(InventoryModel{.id = "m", .name = "M", .context_limit = 7, .recommended = true}).dump(),
            R"({"id":"m","name":"M","family":null,"contextLimit":7,"reasoning":null,"recommended":true})");
}

}  // namespace
}  // namespace nuvex::inventory
