// The catalog and mapping report that ship inside the program.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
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

// The build compiles the data files into tables: what the program holds is
// what the catalog's reader reads from the file, model by model and in the
// file's order.
TEST(BuiltInCatalog, HoldsWhatTheCatalogReaderReadsFromTheDataFile) {
  const std::string text = fakes::read_file(NUVEX_CANONICAL_DATA_DIR "/catalog.json");
  const auto read = CanonicalModelRegistry::from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const CanonicalModelRegistry built = CanonicalModelRegistry::built_in();
  ASSERT_EQ(built.size(), read->size());
  std::set<std::string> providers;
  for (const auto& model : nlohmann::json::parse(text)) {
    const std::string id = model.at("id");
    auto [provider, name] = split_id(id);
    const auto* got = built.find(provider, name);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_TRUE(*got == *read->find(provider, name)) << id << "\n" << to_json(*got).dump() << "\n"
                                                     << to_json(*read->find(provider, name)).dump();
    providers.emplace(provider);
  }
  for (const auto& provider : providers)
    EXPECT_TRUE(built.get_all_models_for_provider(provider) == read->get_all_models_for_provider(provider))
        << provider;
}

TEST(BuiltInMappingReport, HoldsTheMappingsAndUnmappedModelsOfTheDataFile) {
  const auto file =
      nlohmann::ordered_json::parse(fakes::read_file(NUVEX_CANONICAL_DATA_DIR "/mapping_report.json"));
  const auto& report = mapping_report::report();
  ASSERT_EQ(report.all_mappings.size(), file.at("all_mappings").size());
  std::size_t at = 0;
  for (const auto& [provider, list] : file.at("all_mappings").items()) {
    const auto& [name, mappings] = report.all_mappings[at++];
    EXPECT_EQ(name, provider);
    ASSERT_EQ(mappings.size(), list.size()) << provider;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(mappings[i].provider_model, list[i].at("provider_model").get<std::string>()) << provider;
      const auto& canonical = list[i].at("canonical_model");
      EXPECT_EQ(mappings[i].canonical_model,
                canonical.is_string() ? std::optional(canonical.get<std::string>()) : std::nullopt)
          << provider << " " << mappings[i].provider_model;
    }
  }
  const auto& unmapped = file.at("unmapped_models");
  ASSERT_EQ(report.unmapped_models.size(), unmapped.size());
  for (std::size_t i = 0; i < unmapped.size(); ++i) {
    EXPECT_EQ(report.unmapped_models[i].provider, unmapped[i].at("provider").get<std::string>());
    EXPECT_EQ(report.unmapped_models[i].model, unmapped[i].at("model").get<std::string>());
  }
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
