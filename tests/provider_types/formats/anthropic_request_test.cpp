#include "provider_types/formats/anthropic_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fakes/scoped_catalog.hpp"

namespace nuvex::formats::anthropic {
namespace {

using base::Json;
using canonical::ThinkingMode;
using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// One model in each thinking mode, one that takes no temperature; anything
// else is unknown to the catalog.
canonical::CanonicalModelRegistry catalog() {
  canonical::CanonicalModelRegistry c;
  auto add = [&](std::string_view model, std::optional<bool> reasoning, std::optional<ThinkingMode> mode,
                 std::optional<bool> temperature) {
    auto record = testing::model_record(200000, 64000, reasoning);
    record.thinking_mode = mode;
    record.temperature = temperature;
    testing::add_model(c, "anthropic", model, std::move(record));
  };
  add("claude-budget", true, ThinkingMode::Enabled, true);
  add("claude-effort", true, ThinkingMode::Adaptive, true);
  add("claude-always", true, ThinkingMode::AlwaysOnAdaptive, true);
  add("claude-plain", false, std::nullopt, false);
  add("claude-silent", std::nullopt, std::nullopt, std::nullopt);
  return c;
}

class AnthropicRequest : public ::testing::Test {
 protected:
  testing::ScopedCatalog scoped_{catalog()};
};

ModelConfig config(std::string model, std::optional<std::int32_t> max_tokens = std::nullopt,
                   std::string_view params = "{}") {
  ModelConfig c;
  c.model_name = std::move(model);
  c.max_tokens = max_tokens;
  Json p = parse(params);
  if (!p.empty()) c.request_params = std::move(p.get_ref<provider_types::JsonMap&>());
  return c;
}

ModelConfig with_reasoning(ModelConfig c, std::optional<bool> reasoning) {
  c.reasoning = reasoning;
  return c;
}

ModelConfig with_temperature(ModelConfig c, float t) {
  c.temperature = t;
  return c;
}

mcp::Tool tool(std::string name, std::optional<std::string> description, std::string_view schema) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = parse(schema);
  return t;
}

// Expected bodies name the one-message conversation as "@hi".
constexpr std::string_view kHi =
    R"({"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]})";

std::string expect(std::string text) {
  for (std::size_t at; (at = text.find("\"@hi\"")) != std::string::npos;) text.replace(at, 5, kHi);
  return base::to_compact(parse(text));
}

struct Case {
  const char* name;
  std::string provider = "anthropic";
  ModelConfig config;
  std::string expected;
  std::vector<Message> messages = {Message::user().with_text("hi")};
  AnthropicFormatOptions options = {};
};

TEST_F(AnthropicRequest, Table) {
  const std::vector<Message> earlier_thinking = {Message::assistant().with_thinking("t", "s").with_text("a"),
                                                 Message::user().with_text("hi")};
  AnthropicFormatOptions error_binding;
  error_binding.prefix_mismatch_behavior = PrefixMismatchBehavior::Error;
  AnthropicFormatOptions cache_off_in_options;
  cache_off_in_options.disable_prompt_cache = true;

  const std::vector<Case> cases = {
      {.name = "default limit leaves a budget of 3072",
       .config = config("claude-budget", std::nullopt, R"({"thinking_effort":"high"})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":4096,
                       "thinking":{"type":"enabled","budget_tokens":3072}})"},
      {.name = "a limit below 2048 sends no budget thinking",
       .config = config("claude-budget", 2047, R"({"thinking_effort":"high"})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":2047})"},
      {.name = "effort high gives 16000",
       .config = config("claude-budget", 64000, R"({"thinking_effort":"high"})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"enabled","budget_tokens":16000}})"},
      {.name = "a small explicit budget is raised to 1024",
       .config = config("claude-budget", 64000, R"({"thinking_effort":"high","budget_tokens":500})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"enabled","budget_tokens":1024}})"},
      {.name = "a large explicit budget is cut to the room under the limit",
       .config = config("claude-budget", 20000, R"({"thinking_effort":"high","budget_tokens":100000})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":20000,
                       "thinking":{"type":"enabled","budget_tokens":18976}})"},
      {.name = "an explicit budget alone switches budget thinking on",
       .config = config("claude-budget", 64000, R"({"budget_tokens":8000})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"enabled","budget_tokens":8000}})"},
      {.name = "no effort and no budget: no thinking",
       .config = config("claude-budget", 64000),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000})"},
      {.name = "effort-level model with effort medium",
       .config = config("claude-effort", 64000, R"({"thinking_effort":"medium"})"),
       .expected = R"({"model":"claude-effort","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"adaptive"},"output_config":{"effort":"medium"}})"},
      {.name = "effort-level model switched off in so many words",
       .config = config("claude-effort", 64000, R"({"thinking_effort":"off"})"),
       .expected = R"({"model":"claude-effort","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"disabled"}})"},
      {.name = "always-on model without an effort thinks at high",
       .config = config("claude-always", 64000),
       .expected = R"({"model":"claude-always","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})"},
      {.name = "muse_code sends max as xhigh",
       .provider = "muse_code",
       .config = with_reasoning(config("muse-spark", 64000, R"({"thinking_effort":"max"})"), true),
       .expected = R"({"model":"muse-spark","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})"},
      {.name = "other providers send max as max",
       .config = config("claude-effort", 64000, R"({"thinking_effort":"max"})"),
       .expected = R"({"model":"claude-effort","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})"},
      {.name = "muse-spark not marked reasoning: no thinking, yet earlier thinking is replayed",
       .provider = "muse_code",
       .config = config("muse-spark", 64000),
       .expected = R"({"model":"muse-spark","messages":[
                         {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
                                                        {"type":"text","text":"a"}]},"@hi"],
                       "max_tokens":64000})",
       .messages = earlier_thinking},
      {.name = "reasoning switched off drops earlier thinking",
       .config = with_reasoning(config("claude-budget", 64000, R"({"thinking_effort":"high"})"), false),
       .expected = R"({"model":"claude-budget","messages":[
                         {"role":"assistant","content":[{"type":"text","text":"a"}]},"@hi"],
                       "max_tokens":64000})",
       .messages = earlier_thinking},
      {.name = "unknown model takes a temperature, widened from single precision",
       .config = with_temperature(config("claude-unknown"), 0.7F),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":4096,
                       "temperature":0.699999988079071})"},
      {.name = "a model that takes no temperature gets none",
       .config = with_temperature(config("claude-plain"), 0.7F),
       .expected = R"({"model":"claude-plain","messages":["@hi"],"max_tokens":4096})"},
      {.name = "a record that does not say takes none",
       .config = with_temperature(config("claude-silent"), 0.7F),
       .expected = R"({"model":"claude-silent","messages":["@hi"],"max_tokens":4096})"},
      {.name = "a non-finite temperature is null",
       .config = with_temperature(config("claude-unknown"), std::numeric_limits<float>::infinity()),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":4096,"temperature":null})"},
      {.name = "OFF is not off: the options' binding stays",
       .config = config("claude-budget", 64000, R"({"thinking_effort":"high","prefix_mismatch_behavior":"OFF"})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"enabled","budget_tokens":16000,
                                   "block_binding":{"prefix_mismatch_behavior":"error"}}})",
       .options = error_binding},
      {.name = "off clears the binding",
       .config = config("claude-budget", 64000, R"({"thinking_effort":"high","prefix_mismatch_behavior":"off"})"),
       .expected = R"({"model":"claude-budget","messages":["@hi"],"max_tokens":64000,
                       "thinking":{"type":"enabled","budget_tokens":16000}})",
       .options = error_binding},
      {.name = "a parameter overrides the binding; a disabled object gets none",
       .config = config("claude-effort", 64000, R"({"thinking_effort":"off","prefix_mismatch_behavior":"Drop_Block"})"),
       .expected = R"({"model":"claude-effort","messages":["@hi"],"max_tokens":64000,"thinking":{"type":"disabled"}})",
       .options = error_binding},
      {.name = "1H puts the one-hour lifetime on every marker",
       .config = config("claude-unknown", std::nullopt, R"({"cache_ttl":"1H"})"),
       .expected = R"({"model":"claude-unknown","messages":[{"role":"user","content":[{"type":"text","text":"hi",
                         "cache_control":{"type":"ephemeral","ttl":"1h"}}]}],"max_tokens":4096,
                       "system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"1h"}}],
                       "tools":[{"name":"shell","description":"runs","input_schema":{"type":"object"},
                                 "cache_control":{"type":"ephemeral","ttl":"1h"}}]})"},
      {.name = "a lifetime that does not parse is ignored",
       .config = config("claude-unknown", std::nullopt, R"({"cache_ttl":"10m"})"),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":4096,
                       "system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],
                       "tools":[{"name":"shell","description":"runs","input_schema":{"type":"object"},
                                 "cache_control":{"type":"ephemeral"}}]})"},
      {.name = "caching off by parameter removes every marker",
       .config = config("claude-unknown", std::nullopt, R"({"disable_prompt_cache":true})"),
       .expected = R"({"model":"claude-unknown","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],
                       "max_tokens":4096,"system":[{"type":"text","text":"be brief"}],
                       "tools":[{"name":"shell","description":"runs","input_schema":{"type":"object"}}]})"},
      {.name = "caching off in the options alone is not consulted",
       .config = config("claude-unknown"),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":4096,
                       "system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],
                       "tools":[{"name":"shell","description":"runs","input_schema":{"type":"object"},
                                 "cache_control":{"type":"ephemeral"}}]})",
       .options = cache_off_in_options},
      {.name = "preserved context turns budget thinking on and asks to keep it",
       .config = config("claude-unknown", 8192, R"({"preserve_thinking_context":true,"emit_clear_thinking":true})"),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":8192,
                       "thinking":{"type":"enabled","budget_tokens":7168,"clear_thinking":false}})"},
      {.name = "preserved context keeps unsigned thinking too",
       .config = config("claude-unknown", 1500, R"({"preserve_thinking_context":true})"),
       .expected = R"({"model":"claude-unknown","messages":[
                         {"role":"assistant","content":[{"type":"thinking","thinking":"u"}]},"@hi"],
                       "max_tokens":1500})",
       .messages = {Message::assistant().with_thinking("u", ""), Message::user().with_text("hi")}},
      {.name = "preserved context does nothing while thinking is off",
       .config = config("claude-unknown", 8192,
                        R"({"preserve_thinking_context":true,"emit_clear_thinking":true,"thinking_effort":"off"})"),
       .expected = R"({"model":"claude-unknown","messages":["@hi"],"max_tokens":8192})"},
      {.name = "clear_thinking goes on an effort-level object too",
       .config = config("claude-always", 8192, R"({"preserve_thinking_context":true,"emit_clear_thinking":true})"),
       .expected = R"({"model":"claude-always","messages":["@hi"],"max_tokens":8192,
                       "thinking":{"type":"adaptive","clear_thinking":false},"output_config":{"effort":"high"}})"},
  };
  const std::vector<mcp::Tool> one_tool = {tool("shell", "runs", "{}")};
  for (const auto& c : cases) {
    const bool with_prompt = c.expected.find("\"system\"") != std::string::npos;
    const Json body =
        create_request(c.provider, c.config, with_prompt ? "be brief" : "", c.messages,
                       with_prompt ? std::span<const mcp::Tool>(one_tool) : std::span<const mcp::Tool>(), c.options);
    EXPECT_EQ(base::to_compact(body), expect(c.expected)) << c.name;
  }
}

TEST_F(AnthropicRequest, ToolsKeepTheFirstOfEachNameAndMarkTheLastSent) {
  const std::vector<mcp::Tool> tools = {tool("shell", "runs", R"({"type":"object","properties":{}})"),
                                        tool("read", std::nullopt, "{}"), tool("shell", "again", "{}")};
  EXPECT_EQ(base::to_compact(format_tools(tools, {})), base::to_compact(parse(R"([{"name":"shell","description":"runs",
                                         "input_schema":{"type":"object","properties":{}}},
                                        {"name":"read","description":null,"input_schema":{"type":"object"},
                                         "cache_control":{"type":"ephemeral"}}])")));
  EXPECT_EQ(base::to_compact(format_tools({}, {})), "[]");
}

TEST_F(AnthropicRequest, ModelNameOnlyFillsModel) {
  const Json body =
      create_request_for_model("anthropic", config("claude-effort", 64000, R"({"thinking_effort":"low"})"),
                               "us.claude-effort-v1", "", {}, {}, {});
  EXPECT_EQ(base::to_compact(body),
            R"({"model":"us.claude-effort-v1","messages":[{"role":"user","content":[{"type":"text","text":"Ignore",)"
            R"("cache_control":{"type":"ephemeral"}}]}],"max_tokens":64000,"thinking":{"type":"adaptive"},)"
            R"("output_config":{"effort":"low"}})");
}

TEST_F(AnthropicRequest, ThinkingDecisions) {
  struct Budget {
    std::string_view params;
    std::int32_t expected;
  };
  for (const auto& [params, expected] : std::vector<Budget>{{"{}", 16000},
                                                            {R"({"thinking_effort":"off"})", 1024},
                                                            {R"({"thinking_effort":"low"})", 4000},
                                                            {R"({"thinking_effort":"med"})", 10000},
                                                            {R"({"thinking_effort":"xhigh"})", 32000},
                                                            {R"({"budget_tokens":-5})", 1024},
                                                            {R"({"budget_tokens":50000})", 50000},
                                                            {R"({"budget_tokens":"5000"})", 16000},
                                                            {R"({"budget_tokens":1.5})", 16000},
                                                            {R"({"budget_tokens":3000000000})", 16000}})
    EXPECT_EQ(thinking_budget_tokens(config("m", std::nullopt, params)), expected) << params;

  EXPECT_EQ(adaptive_output_effort(config("m")), ThinkingEffort::High);
  EXPECT_EQ(adaptive_output_effort(config("m", std::nullopt, R"({"thinking_effort":"off"})")), ThinkingEffort::High);
  EXPECT_EQ(adaptive_output_effort(config("m", std::nullopt, R"({"thinking_effort":"low"})")), ThinkingEffort::Low);

  const ModelConfig high = config("claude-budget", std::nullopt, R"({"thinking_effort":"high"})");
  EXPECT_EQ(thinking_type_for_provider("anthropic", high), ThinkingType::Enabled);
  const ModelConfig unlisted = config("unlisted", std::nullopt, R"({"thinking_effort":"high"})");
  EXPECT_EQ(thinking_type_for_provider("other", unlisted), ThinkingType::None);  // not in the catalog, not reasoning
  EXPECT_EQ(thinking_type_for_provider("other", with_reasoning(unlisted, true)), ThinkingType::Enabled);
  EXPECT_EQ(thinking_type_for_provider("anthropic", with_reasoning(config("claude-always"), false)),
            ThinkingType::None);
  EXPECT_EQ(thinking_type_for_provider("anthropic", config("claude-effort", std::nullopt, R"({"budget_tokens":1})")),
            ThinkingType::Adaptive);

  EXPECT_TRUE(requires_explicit_thinking_disable("anthropic", "claude-effort"));
  EXPECT_FALSE(requires_explicit_thinking_disable("anthropic", "claude-always"));
  EXPECT_FALSE(requires_explicit_thinking_disable("anthropic", "claude-unknown"));
  EXPECT_TRUE(model_supports_temperature("anthropic", config("claude-budget")));
  EXPECT_TRUE(model_supports_temperature("anthropic", config("claude-unknown")));
  EXPECT_FALSE(model_supports_temperature("anthropic", config("claude-plain")));
}

TEST_F(AnthropicRequest, BlockBindingIsReadBackFromABuiltBody) {
  AnthropicFormatOptions options;
  options.prefix_mismatch_behavior = PrefixMismatchBehavior::DropBlock;
  const auto enabled = config("claude-budget", 64000, R"({"thinking_effort":"high"})");
  EXPECT_EQ(block_binding_behavior(create_request("anthropic", enabled, "", {}, {}, options)),
            PrefixMismatchBehavior::DropBlock);
  const auto disabled = config("claude-effort", 64000, R"({"thinking_effort":"off"})");
  EXPECT_EQ(block_binding_behavior(create_request("anthropic", disabled, "", {}, {}, options)), std::nullopt);
  for (const auto* body :
       {R"({})", R"({"thinking":[]})", R"({"thinking":{"block_binding":{"prefix_mismatch_behavior":1}}})",
        R"({"thinking":{"block_binding":{"prefix_mismatch_behavior":"keep"}}})"})
    EXPECT_EQ(block_binding_behavior(parse(body)), std::nullopt) << body;
  EXPECT_EQ(block_binding_behavior(parse(R"({"thinking":{"block_binding":{"prefix_mismatch_behavior":"ERROR"}}})")),
            PrefixMismatchBehavior::Error);
}

}  // namespace
}  // namespace nuvex::formats::anthropic
