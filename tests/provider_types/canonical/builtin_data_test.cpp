// The catalog and mapping report that ship inside the program.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/recommended.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {
namespace {

std::pair<std::string_view, std::string_view> split_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return {id, {}};
  return {id.substr(0, slash), id.substr(slash + 1)};
}

TEST(BuiltInCatalog, LoadsWithTheModelsTheProvidersName) {
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  EXPECT_GT((*catalog)->size(), 300u);
  for (auto [provider, model] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"anthropic", "claude-sonnet-4.5"},
           {"openai", "gpt-4o"},
           {"google", "gemini-2.5-pro"},
           {"x-ai", "grok-code-fast-1"},
           {"openrouter", "anthropic/claude-sonnet-4.5"},
           {"amazon-bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0"},
           {"ollama-cloud", "gpt-oss:120b"}}) {
    const auto* record = (*catalog)->find(provider, model);
    ASSERT_NE(record, nullptr) << provider << "/" << model;
    EXPECT_GT(record->limit.context, 0u) << record->id;
    EXPECT_TRUE(record->has_input(Modality::Text)) << record->id;
  }
}

TEST(BuiltInMappingReport, MapsProviderNamesOntoCatalogModels) {
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  const auto& report = mapping_report::report();
  ASSERT_NE(report.mappings_of("xai"), nullptr);
  ASSERT_NE(report.mappings_of("google"), nullptr);
  EXPECT_EQ(report.mappings_of("xai")->size(), 8u);
  EXPECT_FALSE(report.unmapped_models.empty());

  std::size_t checked = 0;
  for (const auto& [provider, mappings] : report.all_mappings) {
    for (const auto& m : mappings) {
      ASSERT_TRUE(m.canonical_model.has_value()) << provider << " " << m.provider_model;
      auto [key, model] = split_id(*m.canonical_model);
      EXPECT_NE((*catalog)->find(key, model), nullptr)
          << provider << ": " << m.provider_model << " -> " << *m.canonical_model;
      // The report records what the name rules find, so the two agree.
      EXPECT_EQ(name_builder::map_to_canonical_model(provider, m.provider_model, **catalog), m.canonical_model)
          << provider << ": " << m.provider_model;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
  for (const auto& u : report.unmapped_models)
    EXPECT_EQ((*catalog)->find(name_builder::map_provider_name(u.provider), u.model), nullptr)
        << u.provider << " " << u.model;
}

// The main providers' known models come from here, so an empty or misordered
// list shows up in every set-up screen.
TEST(BuiltInCatalog, RecommendsChatModelsNewestFirstForTheMainProviders) {
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  for (std::string_view provider : {"anthropic", "openai", "google", "xai"}) {
    const auto names = recommended_models_from_registry(provider);
    ASSERT_GE(names.size(), 5u) << provider;
    std::map<std::string, std::string> release_of;
    for (const auto& m : (*catalog)->get_all_models_for_provider(name_builder::map_provider_name(provider)))
      if (m.release_date) release_of[provider_wire_name(provider, m.id, split_id(m.id).second)] = *m.release_date;
    std::string previous = "9999";
    for (const auto& name : names) {
      auto it = release_of.find(name);
      if (it == release_of.end()) break;  // the undated tail
      EXPECT_LE(it->second, previous) << provider << " " << name;
      previous = it->second;
    }
    EXPECT_TRUE(release_of.contains(names.front())) << provider;
  }
  const auto anthropic = recommended_models_from_registry("anthropic");
  EXPECT_NE(std::ranges::find(anthropic, "claude-sonnet-4-5"), anthropic.end());
  const auto openai = recommended_models_from_registry("openai");
  EXPECT_NE(std::ranges::find(openai, "gpt-4o"), openai.end());
  EXPECT_EQ(std::ranges::find(openai, "text-embedding-3-small"), openai.end());
}

}  // namespace
}  // namespace nuvex::canonical
