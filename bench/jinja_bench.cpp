// The system prompt as the agent renders it for every turn: a fresh
// environment, the template parsed, then rendered with 20 extensions.

#include <benchmark/benchmark.h>

#include <string>

#include "jinja/environment.hpp"

namespace {

using nuvex::base::Json;
using namespace nuvex::jinja;

constexpr const char* kSystemPrompt = R"(You are a general-purpose AI agent called nuvex.
The current date is {{ current_date_time }}.
{% if moim_system_prompt_block is defined %}
{{ moim_system_prompt_block }}
{% endif %}
{% if include_extensions and not code_execution_mode %}
# Extensions
Extensions provide additional tools and context from different data sources and applications.
You can dynamically enable or disable extensions as needed to help complete tasks.
{% if extensions is defined and extensions|length > 0 %}
Because you dynamically load extensions, your conversation history may refer
to interactions with extensions that are not currently active.
{% for extension in extensions %}
## {{ extension.name }}
{% if extension.has_resources %}
{{ extension.name }} supports resources, you can use platform__read_resource,
and platform__list_resources on this extension.
{% endif %}
{% if extension.instructions %}
### Instructions
{{ extension.instructions }}
{% endif %}
{% endfor %}
{% else %}
No extensions are defined. You should let the user know that they should add extensions.
{% endif %}
{% endif %}
{% if nuvex_mode == "chat" %}
Chat only.
{% endif %}
# Response Guidelines
- Use Markdown formatting for all responses.
)";

Json context() {
  Json extensions = Json::array();
  for (int i = 0; i < 20; ++i) {
    std::string instructions;
    for (int k = 0; k < 8; ++k) instructions += "Use the tools of this extension carefully and report what they did. ";
    extensions.push_back(
        {{"name", "extension_" + std::to_string(i)}, {"instructions", instructions}, {"has_resources", i % 3 == 0}});
  }
  return {{"extensions", extensions},   {"current_date_time", "2026-12-16 07:00 +00:00"},
          {"nuvex_mode", "auto"},       {"is_autonomous", true},
          {"enable_subagents", false},  {"code_execution_mode", false},
          {"include_extensions", true}, {"moim_system_prompt_block", "The turn context is in <turn-context> blocks."}};
}

Options prompt_options() {
  Options o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  return o;
}

void BM_SystemPromptParseAndRender(benchmark::State& state) {
  const Json ctx = context();
  for (auto _ : state) {
    Environment env(prompt_options());
    auto out = env.parse("system.md", kSystemPrompt)->render(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SystemPromptParseAndRender);

void BM_SystemPromptRender(benchmark::State& state) {
  const Json ctx = context();
  Environment env(prompt_options());
  auto tpl = env.parse("system.md", kSystemPrompt).value();
  for (auto _ : state) {
    auto out = tpl.render(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SystemPromptRender);

}  // namespace
