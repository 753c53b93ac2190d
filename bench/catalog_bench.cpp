// The model catalog: building the built-in catalog from its compiled-in
// tables (what the first lookup of a process pays) beside reading the same
// catalog from its JSON text, converting a metadata-service document of 5 MB
// (what a run with a cached copy pays; also through the event reader alone)
// and the lookups every provider makes, each beside the bare work it cannot
// do without; the ratios are printed last.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/canonical/metadata_service.hpp"
#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/registry.hpp"
#include "provider_types/canonical/strict_scanner.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace nuvex::canonical;
using Names = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLookups = 10'000;
constexpr std::size_t kDocumentBytes = std::size_t{5} << 20;

// The JSON text the build compiles the built-in catalog from.
const std::string& catalog_text() {
  static const std::string text = [] {
    std::ifstream in(NUVEX_CANONICAL_CATALOG, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in) std::abort();
    return out.str();
  }();
  return text;
}

const CanonicalModelRegistry& builtin() {
  static const auto catalog = CanonicalModelRegistry::bundled().value();
  return *catalog;
}

// A document in the service's form of at least 5 MB: the built-in catalog's
// models under their providers, every third one also under a dated alias,
// repeated under more provider names until the size is reached.
const std::string& metadata_document() {
  static const std::string text = [] {
    const auto canonical = nlohmann::json::parse(catalog_text());
    std::map<std::string, nlohmann::json> providers;
    std::size_t i = 0;
    for (const auto& m : canonical) {
      const std::string id = m.at("id");
      const auto slash = id.find('/');
      nlohmann::json model = m;
      model.erase("id");
      auto& models = providers[id.substr(0, slash)]["models"];
      models[id.substr(slash + 1)] = model;
      if (++i % 3 == 0) models[id.substr(slash + 1) + "-20250101"] = model;
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    std::string out;
    for (int copy = 0; out.size() < kDocumentBytes; ++copy) {
      for (const auto& [name, provider] : providers)
        doc[copy == 0 ? name : name + "-" + std::to_string(copy)] = provider;
      out = doc.dump();
    }
    return out;
  }();
  return text;
}

// Names taken as they are: catalog pairs that no rule changes.
const Names& exact_names() {
  static const Names names = [] {
    Names all;
    for (std::string_view p : {"anthropic", "openai", "google", "mistralai", "deepseek"})
      for (const auto& m : builtin().get_all_models_for_provider(p)) {
        const std::string model = m.id.substr(m.id.find('/') + 1);
        if (name_builder::strip_version_suffix(model) == model) all.emplace_back(std::string(p), model);
      }
    Names out;
    for (std::size_t i = 0; out.size() < kLookups; ++i) out.push_back(all[i % all.size()]);
    return out;
  }();
  return names;
}

// Names that need their version suffix stripped (a dated release) or their
// organisation inferred (a gateway's "vendor/model").
const Names& changed_names() {
  static const Names names = [] {
    Names all;
    for (std::string_view p : {"anthropic", "openai", "google"})
      for (const auto& m : builtin().get_all_models_for_provider(p)) {
        const std::string model = m.id.substr(m.id.find('/') + 1);
        all.emplace_back(std::string(p), model + "-20250514");
        all.emplace_back("openrouter", std::string(p) + "/" + model);
      }
    Names out;
    for (std::size_t i = 0; out.size() < kLookups; ++i) out.push_back(all[(i * 7919) % all.size()]);
    return out;
  }();
  return names;
}

void BM_BuiltInLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalModelRegistry::built_in());
  state.SetLabel(std::to_string(builtin().size()) + " models");
}
BENCHMARK(BM_BuiltInLoad)->Unit(benchmark::kMillisecond);

// What the first lookup paid when the catalog was compiled in as its text.
void BM_BuiltInFromText(benchmark::State& state) {
  const std::string& text = catalog_text();
  for (auto _ : state) {
    if (!nuvex::base::is_valid_utf8(text)) std::abort();
    auto registry = CanonicalModelRegistry::from_json(text);
    if (!registry) std::abort();
    benchmark::DoNotOptimize(registry);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_BuiltInFromText)->Unit(benchmark::kMillisecond);

void BM_MetadataConversion(benchmark::State& state) {
  const std::string& text = metadata_document();
  std::size_t models = 0;
  for (auto _ : state) {
    auto registry = from_metadata_service(text);
    if (!registry) std::abort();
    models = registry->size();
    benchmark::DoNotOptimize(registry);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes, " + std::to_string(models) + " models");
}
BENCHMARK(BM_MetadataConversion)->Unit(benchmark::kMillisecond);

// The same conversion through the JSON library's events alone: what reads a
// document the scan gives up on, and names its fault.
void BM_MetadataEventReader(benchmark::State& state) {
  const std::string& text = metadata_document();
  for (auto _ : state) {
    auto registry = detail::read_metadata_service(text);
    if (!registry) std::abort();
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_MetadataEventReader)->Unit(benchmark::kMillisecond);

void BM_MetadataBareParse(benchmark::State& state) {
  const std::string& text = metadata_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
BENCHMARK(BM_MetadataBareParse)->Unit(benchmark::kMillisecond);

// Every byte checked once on one thread, nothing built: the floor of a
// conversion that must refuse what the JSON reader refuses.
void BM_MetadataBareScan(benchmark::State& state) {
  const std::string& text = metadata_document();
  for (auto _ : state) {
    detail::StrictScanner scanner(text);
    if (!scanner.skip() || !scanner.finish()) std::abort();
  }
}
BENCHMARK(BM_MetadataBareScan)->Unit(benchmark::kMillisecond);

void BM_LookupExact(benchmark::State& state) {
  const Names& names = exact_names();
  (void)builtin();
  for (auto _ : state)
    for (const auto& [p, m] : names) benchmark::DoNotOptimize(maybe_get_canonical_model(p, m));
}
BENCHMARK(BM_LookupExact)->Unit(benchmark::kMicrosecond);

void BM_BareHashProbe(benchmark::State& state) {
  const Names& names = exact_names();
  const CanonicalModelRegistry& catalog = builtin();
  for (auto _ : state)
    for (const auto& [p, m] : names) benchmark::DoNotOptimize(catalog.find(p, m));
}
BENCHMARK(BM_BareHashProbe)->Unit(benchmark::kMicrosecond);

void BM_LookupStrippedOrInferred(benchmark::State& state) {
  const Names& names = changed_names();
  std::size_t found = 0;
  (void)builtin();
  for (auto _ : state) {
    found = 0;
    for (const auto& [p, m] : names) found += maybe_get_canonical_model(p, m) != nullptr;
  }
  state.SetLabel(std::to_string(found) + " of " + std::to_string(names.size()) + " found");
}
BENCHMARK(BM_LookupStrippedOrInferred)->Unit(benchmark::kMicrosecond);

void BM_BareSevenPatterns(benchmark::State& state) {
  const Names& names = changed_names();
  std::vector<nuvex::base::Regex> patterns;
  for (std::string_view p : {R"(-(\d)-(\d)(-|@|$))", R"(-latest$)", R"(-\d{8}$)", R"(@\d{8}$)", R"(-\d{4}$)",
                             R"(-\d{4}-\d{2}-\d{2}$)", R"(-bedrock$)"})
    patterns.push_back(nuvex::base::Regex::compile(p).value());
  for (auto _ : state)
    for (const auto& [p, m] : names)
      for (const auto& re : patterns) benchmark::DoNotOptimize(re.find(m));
}
BENCHMARK(BM_BareSevenPatterns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"built-in load / reading it from its text", "BM_BuiltInLoad", "BM_BuiltInFromText", 0.2},
       {"metadata conversion / bare parse", "BM_MetadataConversion", "BM_MetadataBareParse", 1.2},
       {"metadata conversion / bare one-thread scan", "BM_MetadataConversion", "BM_MetadataBareScan", 3.0},
       {"exact lookups / bare hash probes", "BM_LookupExact", "BM_BareHashProbe", 3.0},
       {"stripped or inferred lookups / bare seven patterns", "BM_LookupStrippedOrInferred", "BM_BareSevenPatterns", 2.0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
