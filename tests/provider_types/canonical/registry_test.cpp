#include "provider_types/canonical/registry.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_catalog.hpp"

namespace nuvex::canonical {
namespace {

using testing::model_record;
using testing::ScopedCatalog;

CanonicalModelRegistry sample_catalog() {
  CanonicalModelRegistry catalog;
  catalog.insert("openai", "gpt-4o", model_record(128000, 16384, false, {Modality::Text, Modality::Image}));
  catalog.insert("openrouter", "anthropic/claude-sonnet-4", model_record(200000, 64000, true));
  catalog.insert("openaix", "gpt-4o", model_record(1, std::nullopt, std::nullopt));
  catalog.set_recommended("openai", {"gpt-4o", "o3"});
  return catalog;
}

TEST(CanonicalRegistry, BuiltInCatalogIsEmpty) {
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)->get("openai", "gpt-4o"), std::nullopt);
  EXPECT_EQ(maybe_get_canonical_model("openai", "gpt-4o"), std::nullopt);
  EXPECT_TRUE(recommended_models_from_registry("openai").empty());
}

TEST(CanonicalRegistry, LookupMatchesExactlyThenIgnoringCaseOfTheModel) {
  ScopedCatalog scoped(sample_catalog());
  auto catalog = CanonicalModelRegistry::bundled().value();

  EXPECT_EQ(map_to_canonical_model("openai", "gpt-4o", *catalog), "openai/gpt-4o");
  EXPECT_EQ(map_to_canonical_model("openai", "GPT-4O", *catalog), "openai/gpt-4o");
  EXPECT_EQ(map_to_canonical_model("OpenAI", "gpt-4o", *catalog), std::nullopt);
  EXPECT_EQ(map_to_canonical_model("open", "ai/gpt-4o", *catalog), std::nullopt);
  EXPECT_EQ(map_to_canonical_model("openai", "gpt-4", *catalog), std::nullopt);
  EXPECT_EQ(map_to_canonical_model("openrouter", "Anthropic/Claude-Sonnet-4", *catalog),
            "openrouter/anthropic/claude-sonnet-4");

  auto record = maybe_get_canonical_model("openai", "Gpt-4o");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->context_limit, 128000u);
  EXPECT_TRUE(record->has_input(Modality::Image));
  EXPECT_EQ(maybe_get_canonical_model("openrouter", "anthropic/claude-sonnet-4")->context_limit, 200000u);
  EXPECT_EQ(maybe_get_canonical_model("openaix", "gpt-4o")->context_limit, 1u);
}

TEST(CanonicalRegistry, RecommendedModelsPerProvider) {
  ScopedCatalog scoped(sample_catalog());
  EXPECT_EQ(recommended_models_from_registry("openai"), (std::vector<std::string>{"gpt-4o", "o3"}));
  EXPECT_TRUE(recommended_models_from_registry("anthropic").empty());
}

TEST(CanonicalRegistry, UnloadableCatalogFailsBundledButNotTheLookups) {
  ScopedCatalog scoped(base::Error("bad catalog data"));
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().message(), "bad catalog data");
  EXPECT_EQ(maybe_get_canonical_model("openai", "gpt-4o"), std::nullopt);
  EXPECT_TRUE(recommended_models_from_registry("openai").empty());
}

TEST(CanonicalRegistry, AHeldCatalogSurvivesReplacement) {
  auto held = [] {
    ScopedCatalog scoped(sample_catalog());
    return CanonicalModelRegistry::bundled().value();
  }();
  EXPECT_TRUE(held->get("openai", "gpt-4o"));
  EXPECT_EQ(maybe_get_canonical_model("openai", "gpt-4o"), std::nullopt);
}

}  // namespace
}  // namespace nuvex::canonical
