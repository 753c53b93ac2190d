#include "provider_types/canonical/recommended.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scoped_catalog.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {
namespace {

using testing::ScopedCatalog;
using Names = std::vector<std::string>;

CanonicalModel chat_model(std::string id, std::optional<std::string> released,
                          std::vector<Modality> input = {Modality::Text}, bool tool_call = true) {
  CanonicalModel m;
  m.id = std::move(id);
  m.name = m.id;
  m.release_date = std::move(released);
  m.modalities.input = std::move(input);
  m.modalities.output = {Modality::Text};
  m.tool_call = tool_call;
  return m;
}

CanonicalModelRegistry catalog_of(std::vector<CanonicalModel> models) {
  CanonicalModelRegistry catalog;
  for (auto& m : models) {
    const std::string id = m.id;
    const auto slash = id.find('/');
    testing::add_model(catalog, id.substr(0, slash), id.substr(slash + 1), std::move(m));
  }
  return catalog;
}

TEST(RecommendedModels, NewestFirstThenUndatedByNameWithoutNonChatModels) {
  ScopedCatalog scoped(catalog_of({
      chat_model("anthropic/claude-undated-b", std::nullopt),
      chat_model("anthropic/claude-sonnet-4", "2025-05-14"),
      chat_model("anthropic/claude-undated-a", std::nullopt),
      chat_model("anthropic/claude-sonnet-4.5", "2025-09-29"),
      chat_model("anthropic/claude-same-day-b", "2025-05-14"),
      chat_model("anthropic/claude-no-tools", "2026-01-01", {Modality::Text}, false),
      chat_model("anthropic/claude-image-only", "2026-01-01", {Modality::Image}),
      chat_model("anthropic/claude-embedding", "2026-01-01", {}),
      chat_model("openai/gpt-elsewhere", "2026-01-01"),
  }));
  EXPECT_EQ(
      recommended_models_from_registry("anthropic"),
      (Names{"claude-sonnet-4-5", "claude-same-day-b", "claude-sonnet-4", "claude-undated-a", "claude-undated-b"}));
}

TEST(RecommendedModels, ModelsWithOneWireNameAppearOnceAtTheBetterPlace) {
  ScopedCatalog scoped(catalog_of({
      chat_model("anthropic/claude-haiku-4-5", "2025-01-01"),
      chat_model("anthropic/claude-opus-4.1", "2025-08-05"),
      chat_model("anthropic/claude-haiku-4.5", "2025-10-15"),
  }));
  EXPECT_EQ(recommended_models_from_registry("anthropic"), (Names{"claude-haiku-4-5", "claude-opus-4-1"}));
}

TEST(RecommendedModels, OpenAiNeverRecommendsRealtimeModels) {
  ScopedCatalog scoped(catalog_of({
      chat_model("openai/gpt-4o-realtime-preview", "2026-01-01", {Modality::Text, Modality::Audio}),
      chat_model("openai/gpt-realtime", "2026-01-01"),
      chat_model("openai/gpt-test-model", "2025-01-01"),
  }));
  EXPECT_EQ(recommended_models_from_registry("openai"), (Names{"gpt-test-model"}));
  // The realtime rule belongs to the catalog key "openai", which the
  // subscription provider maps to as well.
  EXPECT_EQ(recommended_models_from_registry("chatgpt_codex"), (Names{"gpt-test-model"}));
}

TEST(RecommendedModels, GoogleAddsReportNamesAfterDatedModelsAndDropsSpecialPurposeOnes) {
  ScopedCatalog scoped(catalog_of({
      chat_model("google/gemini-flash", "2025-09-25"),
      chat_model("google/gemini-live-test", "2026-01-01"),
      chat_model("google/deep-research-test", "2026-01-01"),
  }));
  const auto names = recommended_models_from_registry("google");
  ASSERT_FALSE(names.empty());
  // The dated catalog model comes first under the report's "-latest" alias,
  // which then does not repeat among the report's own undated names.
  EXPECT_EQ(names.front(), "gemini-flash-latest");
  EXPECT_EQ(std::ranges::count(names, "gemini-flash-latest"), 1);
  EXPECT_NE(std::ranges::find(names, "gemini-2.5-pro"), names.end());
  EXPECT_TRUE(std::ranges::is_sorted(names.begin() + 1, names.end()));
  for (const auto& name : names)
    for (std::string_view word : {"tts", "image", "embedding", "live", "deep-research"})
      EXPECT_EQ(name.find(word), std::string::npos) << name;
}

TEST(RecommendedModels, XaiListsTheReportNamesForItsCatalogKey) {
  ScopedCatalog scoped(
      catalog_of({chat_model("x-ai/grok-4", "2025-07-09"), chat_model("x-ai/grok-new", "2026-02-02")}));
  EXPECT_EQ(
      recommended_models_from_registry("xai"),
      (Names{"grok-new", "grok-4-0709", "grok-3", "grok-3-mini", "grok-4-1-fast-non-reasoning",
             "grok-4-1-fast-reasoning", "grok-4-fast-non-reasoning", "grok-4-fast-reasoning", "grok-code-fast-1"}));
  // The report is read under the provider's own name only.
  EXPECT_EQ(recommended_models_from_registry("xai_oauth"), (Names{"grok-new", "grok-4"}));
}

TEST(RecommendedModels, UnavailableOrSilentCatalogGivesAnEmptyList) {
  {
    ScopedCatalog scoped(base::Error("canonical model catalog is empty"));
    EXPECT_TRUE(recommended_models_from_registry("anthropic").empty());
    EXPECT_TRUE(recommended_models_from_registry("google").empty());
  }
  ScopedCatalog scoped(catalog_of({chat_model("openai/gpt-4o", "2024-05-13")}));
  EXPECT_TRUE(recommended_models_from_registry("no-such-provider").empty());
}

TEST(ProviderWireName, FollowsTheProviderNamingRules) {
  struct Case {
    std::string_view provider, canonical_id, model_part, expected;
  };
  const Case cases[] = {
      // Anthropic: dots between digits become dashes, nothing else changes,
      // and the report's dated names are not consulted.
      {"anthropic", "anthropic/claude-sonnet-4.5", "claude-sonnet-4.5", "claude-sonnet-4-5"},
      {"anthropic", "anthropic/claude-3.5-haiku", "claude-3.5-haiku", "claude-3-5-haiku"},
      {"anthropic", "anthropic/.4.5.", ".4.5.", ".4-5."},
      {"anthropic", "anthropic/v1.x", "v1.x", "v1.x"},
      // The report's "-latest" alias wins over bare and dated names, then the
      // shortest name.
      {"google", "google/gemini-flash", "gemini-flash", "gemini-flash-latest"},
      {"openai", "openai/codex-mini", "codex-mini", "codex-mini-latest"},
      {"openai", "openai/gpt-4o", "gpt-4o", "gpt-4o"},
      {"xai", "x-ai/grok-4", "grok-4", "grok-4-0709"},
      {"xai", "x-ai/grok-4.1-fast-reasoning", "grok-4.1-fast-reasoning", "grok-4-1-fast-reasoning"},
      // Not mapped, but listed by the provider with "-latest".
      {"openai", "openai/chatgpt-4o", "chatgpt-4o", "chatgpt-4o-latest"},
      // The report is keyed by the provider's own name, not its catalog key.
      {"xai_oauth", "x-ai/grok-4", "grok-4", "grok-4"},
      {"google", "google/not-in-report", "not-in-report", "not-in-report"},
      {"no-such-provider", "x/y", "y", "y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_wire_name(c.provider, c.canonical_id, c.model_part), c.expected)
        << c.provider << " " << c.canonical_id;
}

}  // namespace
}  // namespace nuvex::canonical
