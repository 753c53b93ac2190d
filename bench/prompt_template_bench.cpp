// The built-in system prompt rendered with 20 extensions, as every model
// call renders it (a fresh environment, the override folder consulted),
// beside the same text built by plain string concatenation, and beside a
// template parsed once and rendered again; and the whole system prompt of
// one model call through `SystemPromptBuilder` (no hint files read).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/agents/prompt_manager.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "jinja/environment.hpp"

namespace {

using nuvex::base::Json;

// Settings and overrides in a folder of their own, never the user's.
const bool kIsolated = [] {
  std::string dir = (std::filesystem::temp_directory_path() / "nuvex-prompt-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  setenv("NUVEX_PATH_ROOT", dir.c_str(), 1);
  setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  return true;
}();

Json::object_t context() {
  Json extensions = Json::array();
  for (int i = 0; i < 20; ++i)
    extensions.push_back(Json{{"name", fmt::format("extension{:02}", i)},
                              {"instructions", fmt::format("Use the tools of extension {} for task {}. Prefer the "
                                                           "batch forms; never write outside the working directory.",
                                                           i, i * 7)},
                              {"has_resources", i % 3 == 0}});
  return {{"extensions", extensions},
          {"current_date_time", "2026-12-18 09:00 +00:00"},
          {"nuvex_mode", "auto"},
          {"is_autonomous", true},
          {"enable_subagents", false},
          {"code_execution_mode", false},
          {"include_extensions", true},
          {"moim_system_prompt_block", "The turn context arrives in a <turn-context> block."}};
}

// The same output as the built-in template, written out by hand.
std::string concatenated(const Json::object_t& c) {
  std::string out;
  out.reserve(8192);
  out +=
      "You are a general-purpose AI agent called nuvex, created by Tarsk, working for the user inside the Nuvex "
      "desktop application or its command line.\nnuvex is developed in the open as an open-source project.\n\n";
  out += c.at("moim_system_prompt_block").get_ref<const std::string&>();
  out +=
      "\n\n# Extensions\n\nExtensions give you tools and add context from other systems: the files and programs on "
      "this machine, services on the web, and more. Each one can be enabled or disabled as the work requires.\n\n"
      "Earlier messages in this conversation may mention extensions that are no longer active; use only the tools "
      "you are offered now.\n\n";
  for (const auto& e : c.at("extensions")) {
    const auto& name = e["name"].get_ref<const std::string&>();
    out += "## ";
    out += name;
    out += "\n\n";
    if (e["has_resources"].get<bool>()) {
      out += name;
      out += " supports resources: you can list and read them.\n\n";
    }
    out += "### Instructions\n";
    out += e["instructions"].get_ref<const std::string&>();
    out += "\n\n";
  }
  out +=
      "# Response Guidelines\n\nFormat every response in Markdown: headings, lists and code blocks where they help "
      "the reader.";
  return out;
}

void BM_RenderSystemPrompt(benchmark::State& state) {
  const auto c = context();
  for (auto _ : state) {
    auto text = nuvex::prompt_template::render_template("system.md", c);
    if (!text) state.SkipWithError(text.error().message().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderSystemPrompt)->Unit(benchmark::kMicrosecond);

void BM_RenderParsedOnce(benchmark::State& state) {
  const auto c = context();
  nuvex::jinja::Environment env(nuvex::jinja::Options{.trim_blocks = true, .lstrip_blocks = true});
  auto parsed = env.parse("system.md", *nuvex::prompt_template::builtin_content("system.md"));
  if (!parsed) std::abort();
  for (auto _ : state) {
    auto text = parsed->render(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderParsedOnce)->Unit(benchmark::kMicrosecond);

void BM_Concatenation(benchmark::State& state) {
  const auto c = context();
  const auto rendered = nuvex::prompt_template::render_template("system.md", c);
  if (!rendered || *rendered != concatenated(c)) state.SkipWithError("the two texts differ");
  for (auto _ : state) {
    auto text = concatenated(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Concatenation)->Unit(benchmark::kMicrosecond);

void BM_SystemPromptBuilder(benchmark::State& state) {
  std::vector<nuvex::agents::extension::ExtensionInfo> extensions;
  const auto c = context();
  for (const auto& e : c.at("extensions"))
    extensions.push_back({e["name"].get<std::string>(), e["instructions"].get<std::string>(),
                          e["has_resources"].get<bool>()});
  nuvex::agents::PromptManager manager;
  manager.add_system_prompt_extra("final_output", "Deliver the result through the final output tool.");
  for (auto _ : state) {
    auto text = manager.builder()
                    .with_extensions(extensions)
                    .with_mode(nuvex::conversation::NuvexMode::Auto)
                    .build();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SystemPromptBuilder)->Unit(benchmark::kMicrosecond);

}  // namespace
