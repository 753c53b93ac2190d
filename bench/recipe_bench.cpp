// Building a recipe file for a run: a 10-parameter recipe with one include
// and a response schema through `build_recipe_from_template` (template
// preparation, both validations, value assembly, strict rendering, the
// recipe reader), beside the bare YAML read of the text it renders to.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/yaml.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;

struct Fixture {
  fs::path dir;
  std::string text;
  recipe::ParameterValues values;
  std::string rendered;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::string dir = (fs::temp_directory_path() / "nuvex-recipe-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    out.dir = dir;
    const std::string common =
        "instructions: |\n  You write for {{ audience }} in a {{ tone }} tone.\n"
        "  Keep to {{ length }} words and cite {{ sources }} sources.\n";
    std::ofstream(out.dir / "common.yaml") << common;
    std::string text =
        "version: 1.0.0\ntitle: Weekly report\ndescription: A report on one topic\n"
        "{% include 'common.yaml' %}\n"
        "prompt: |\n  Write about {{ topic }} for the week of {{ week }} in {{ language }}.\n"
        "  Mention {{ team }}, {{ project }} and {{ region }}.\n"
        "response:\n  json_schema:\n    type: object\n    properties:\n"
        "      summary: {type: string}\n      items: {type: array, items: {type: string}}\n"
        "    required: [summary]\nparameters:\n";
    for (const char* key :
         {"audience", "tone", "length", "sources", "topic", "week", "language", "team", "project", "region"}) {
      text +=
          fmt::format("- key: {}\n  input_type: string\n  requirement: required\n  description: the {}\n", key, key);
      out.values.emplace_back(key, fmt::format("value of {}", key));
    }
    out.text = std::move(text);
    auto validated = recipe::validate_recipe_template(out.text, out.dir.string());
    if (!validated) std::abort();
    std::map<std::string, std::string> map(out.values.begin(), out.values.end());
    map["recipe_dir"] = out.dir.string();
    auto parsed = recipe::parse_recipe_template(out.text, out.dir.string());
    if (!parsed) std::abort();
    if (!std::move(*parsed).render(map)) std::abort();
    // Rendering yields a document, not text: the text it stands for is the
    // include put in place and every value printed where it is named.
    std::string rendered = out.text;
    const std::string include = "{% include 'common.yaml' %}\n";
    rendered.replace(rendered.find(include), include.size(), common);
    for (const auto& [key, value] : out.values)
      for (std::size_t at; (at = rendered.find("{{ " + key + " }}")) != std::string::npos;)
        rendered.replace(at, key.size() + 6, value);
    out.rendered = std::move(rendered);
    return out;
  }();
  return f;
}

void BM_BuildRecipeFromTemplate(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto built = recipe::build_recipe_from_template(f.text, f.dir, f.values);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildRecipeFromTemplate)->Unit(benchmark::kMicrosecond);

void BM_BareYamlReadOfRenderedText(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto json = base::yaml_to_json(f.rendered);
    if (!json) state.SkipWithError(json.error().message().c_str());
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_BareYamlReadOfRenderedText)->Unit(benchmark::kMicrosecond);

}  // namespace
