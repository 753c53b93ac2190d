// The model catalog: loading the built-in catalog (what the first use of the
// catalog pays once per process) and the lookups every provider makes.

#include <benchmark/benchmark.h>

#include <zstd.h>
#include <string>

#include "provider_types/canonical/bundled_data.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/registry.hpp"

namespace {

using namespace nuvex::canonical;

std::string decompressed_catalog() {
  const auto data = bundled_catalog_zstd();
  const auto size = ZSTD_getFrameContentSize(data.data(), data.size());
  std::string out(size, '\0');
  const auto n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

void BM_DecompressBuiltIn(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decompressed_catalog());
  state.SetLabel(std::to_string(bundled_catalog_zstd().size()) + " bytes compressed");
}
BENCHMARK(BM_DecompressBuiltIn)->Unit(benchmark::kMicrosecond);

void BM_ParseBuiltIn(benchmark::State& state) {
  const std::string text = decompressed_catalog();
  std::size_t models = 0;
  for (auto _ : state) {
    auto registry = CanonicalModelRegistry::from_json(text);
    models = registry ? registry->size() : 0;
    benchmark::DoNotOptimize(registry);
  }
  state.SetLabel(std::to_string(models) + " models, " + std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParseBuiltIn)->Unit(benchmark::kMicrosecond);

void BM_ExactLookup(benchmark::State& state) {
  const auto catalog = CanonicalModelRegistry::bundled().value();
  for (auto _ : state) benchmark::DoNotOptimize(catalog->find("anthropic", "claude-sonnet-4.5"));
}
BENCHMARK(BM_ExactLookup);

void BM_MapToCanonical(benchmark::State& state) {
  const auto catalog = CanonicalModelRegistry::bundled().value();
  const std::pair<std::string_view, std::string_view> names[] = {
      {"anthropic", "claude-sonnet-4-5-20250929"},    // first lookup
      {"openrouter", "anthropic/claude-sonnet-4.5"},  // candidate and inference
      {"acme", "house-model"},                        // every route, then none
  };
  const auto& [provider, model] = names[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(name_builder::map_to_canonical_model(provider, model, *catalog));
  state.SetLabel(std::string(provider) + " " + std::string(model));
}
BENCHMARK(BM_MapToCanonical)->DenseRange(0, 2);

void BM_MaybeGetCanonicalModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(maybe_get_canonical_model("anthropic", "claude-sonnet-4-5"));
}
BENCHMARK(BM_MaybeGetCanonicalModel);

}  // namespace
