#include "provider_types/formats/anthropic_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "provider_types/canonical/canonical.hpp"
#include "provider_types/formats/anthropic_messages.hpp"

namespace nuvex::formats::anthropic {

using base::Json;
using canonical::CanonicalModel;
using canonical::ThinkingMode;
using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;

namespace {

constexpr std::int32_t kDefaultMaxTokens = 4096;
constexpr std::int32_t kMinThinkingBudget = 1024;
constexpr std::string_view kMuseCodeProvider = "muse_code";

using Record = std::shared_ptr<const CanonicalModel>;

Record catalog_record(std::string_view provider_name, std::string_view model_name) {
  return canonical::maybe_get_canonical_model(provider_name, model_name);
}

// The catalog's word first; a model it does not describe may still be known
// by name to think always.
std::optional<ThinkingMode> thinking_mode(const Record& record, std::string_view provider_name,
                                          std::string_view model_name) {
  if (record && record->thinking_mode) return record->thinking_mode;
  if (provider_name == kMuseCodeProvider && model_name.starts_with("muse-spark")) return ThinkingMode::AlwaysOnAdaptive;
  return std::nullopt;
}

ThinkingType thinking_type(const Record& record, std::string_view provider_name, const ModelConfig& config) {
  const auto mode = thinking_mode(record, provider_name, config.model_name);
  const bool reasoning = config.reasoning ? *config.reasoning : (record && record->reasoning == true);
  if (!reasoning) return ThinkingType::None;
  if (mode == ThinkingMode::AlwaysOnAdaptive) return ThinkingType::Adaptive;
  const auto on = mode == ThinkingMode::Adaptive ? ThinkingType::Adaptive : ThinkingType::Enabled;
  if (const auto effort = config.thinking_effort()) return *effort == ThinkingEffort::Off ? ThinkingType::None : on;
  return config.request_param<std::int32_t>("budget_tokens") ? on : ThinkingType::None;
}

bool supports_temperature(const Record& record) { return !record || record->temperature.value_or(false); }

std::string_view output_effort_name(std::string_view provider_name, const ModelConfig& config) {
  const ThinkingEffort effort = adaptive_output_effort(config);
  if (effort == ThinkingEffort::Max && provider_name == kMuseCodeProvider) return "xhigh";
  return provider_types::to_string(effort);
}

AnthropicFormatOptions effective_options(const Record& record, std::string_view provider_name,
                                         const ModelConfig& config, const AnthropicFormatOptions& options) {
  AnthropicFormatOptions out = options;
  out.preserve_thinking_context =
      config.request_param<bool>("preserve_thinking_context").value_or(options.preserve_thinking_context);
  out.preserve_unsigned_thinking =
      config.request_param<bool>("preserve_unsigned_thinking").value_or(options.preserve_unsigned_thinking) ||
      out.preserve_thinking_context;
  if (thinking_mode(record, provider_name, config.model_name) == ThinkingMode::AlwaysOnAdaptive) {
    out.thinking_disabled = false;
  } else {
    const auto effort = config.thinking_effort();
    out.thinking_disabled = config.reasoning == false || effort == ThinkingEffort::Off;
  }
  out.emit_clear_thinking = config.request_param<bool>("emit_clear_thinking").value_or(options.emit_clear_thinking);
  if (const auto ttl = config.request_param<std::string>("cache_ttl"))
    if (auto parsed = parse_cache_ttl(*ttl)) out.cache_ttl = *parsed;
  if (const auto behavior = config.request_param<std::string>("prefix_mismatch_behavior")) {
    // Only the exact word switches binding off; anything else must parse.
    if (*behavior == "off") out.prefix_mismatch_behavior.reset();
    else if (auto parsed = parse_prefix_mismatch_behavior(*behavior)) out.prefix_mismatch_behavior = *parsed;
  }
  if (!out.thinking_model) out.thinking_model = config.model_name;
  out.disable_prompt_cache = config.request_param<bool>("disable_prompt_cache").value_or(false);
  return out;
}

// Budget thinking must leave room for the answer: a limit below 2048 sends none.
void add_enabled_thinking(Json& body, std::int32_t max_tokens, const ModelConfig& config) {
  const std::int64_t room = std::max<std::int64_t>(static_cast<std::int64_t>(max_tokens) - kMinThinkingBudget,
                                                   std::numeric_limits<std::int32_t>::min());
  if (room < kMinThinkingBudget) return;
  Json thinking = Json::object();
  thinking["type"] = "enabled";
  thinking["budget_tokens"] = std::min<std::int64_t>(room, thinking_budget_tokens(config));
  body["thinking"] = std::move(thinking);
}

Json thinking_of_type(std::string_view type) {
  Json thinking = Json::object();
  thinking["type"] = type;
  return thinking;
}

}  // namespace

Json create_request(std::string_view provider_name, const ModelConfig& config, std::string_view system,
                    std::span<const Message> messages, std::span<const mcp::Tool> tools,
                    const AnthropicFormatOptions& options) {
  return create_request_for_model(provider_name, config, config.model_name, system, messages, tools, options);
}

Json create_request_for_model(std::string_view provider_name, const ModelConfig& config, std::string_view model_name,
                              std::string_view system, std::span<const Message> messages,
                              std::span<const mcp::Tool> tools, const AnthropicFormatOptions& options) {
  const Record record = catalog_record(provider_name, config.model_name);
  const AnthropicFormatOptions effective = effective_options(record, provider_name, config, options);
  const std::int32_t max_tokens = config.max_tokens.value_or(kDefaultMaxTokens);

  Json body = Json::object();
  body["model"] = model_name;
  Json message_list = Json::array();
  for (auto& m : format_messages_with_options(messages, effective)) message_list.push_back(std::move(m));
  body["messages"] = std::move(message_list);
  body["max_tokens"] = max_tokens;
  if (!system.empty()) body["system"] = format_system(system, effective);
  if (Json tool_list = format_tools(tools, effective); !tool_list.empty()) body["tools"] = std::move(tool_list);
  if (config.temperature && supports_temperature(record)) {
    // The float's exact value widened to double (0.7f is 0.699999988079071).
    const double temperature = *config.temperature;
    body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  }

  switch (thinking_type(record, provider_name, config)) {
    case ThinkingType::Adaptive: {
      body["thinking"] = thinking_of_type("adaptive");
      Json output = Json::object();
      output["effort"] = output_effort_name(provider_name, config);
      body["output_config"] = std::move(output);
      break;
    }
    case ThinkingType::Enabled: add_enabled_thinking(body, max_tokens, config); break;
    case ThinkingType::None: break;
  }

  if (effective.preserve_thinking_context && !effective.thinking_disabled) {
    if (!body.contains("thinking")) add_enabled_thinking(body, max_tokens, config);
    auto thinking = body.find("thinking");
    if (effective.emit_clear_thinking && thinking != body.end() && thinking->is_object())
      (*thinking)["clear_thinking"] = false;
  }

  if (!body.contains("thinking") && record && record->thinking_mode == ThinkingMode::Adaptive)
    body["thinking"] = thinking_of_type("disabled");

  if (effective.prefix_mismatch_behavior) {
    auto thinking = body.find("thinking");
    if (thinking != body.end() && thinking->is_object()) {
      auto type = thinking->find("type");
      if (type == thinking->end() || *type != "disabled") {
        Json binding = Json::object();
        binding["prefix_mismatch_behavior"] = to_string(*effective.prefix_mismatch_behavior);
        (*thinking)["block_binding"] = std::move(binding);
      }
    }
  }
  return body;
}

Json format_tools(std::span<const mcp::Tool> tools, const AnthropicFormatOptions& options) {
  Json out = Json::array();
  std::unordered_set<std::string_view> seen;
  for (const auto& tool : tools) {
    if (!seen.insert(tool.name).second) continue;
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    const bool empty_schema =
        tool.input_schema.is_null() || (tool.input_schema.is_object() && tool.input_schema.empty());
    entry["input_schema"] = empty_schema ? Json{{"type", "object"}} : tool.input_schema;
    out.push_back(std::move(entry));
  }
  if (!options.disable_prompt_cache && !out.empty()) out.back()["cache_control"] = options.cache_control();
  return out;
}

Json format_system(std::string_view system, const AnthropicFormatOptions& options) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = system;
  if (!options.disable_prompt_cache) block["cache_control"] = options.cache_control();
  return Json::array({std::move(block)});
}

ThinkingType thinking_type_for_provider(std::string_view provider_name, const ModelConfig& config) {
  return thinking_type(catalog_record(provider_name, config.model_name), provider_name, config);
}

std::int32_t thinking_budget_tokens(const ModelConfig& config) {
  if (const auto explicit_budget = config.request_param<std::int32_t>("budget_tokens"))
    return std::max(*explicit_budget, kMinThinkingBudget);
  switch (config.thinking_effort().value_or(ThinkingEffort::High)) {
    case ThinkingEffort::Off: return 1024;
    case ThinkingEffort::Low: return 4000;
    case ThinkingEffort::Medium: return 10000;
    case ThinkingEffort::High: return 16000;
    case ThinkingEffort::Max: return 32000;
  }
  return 16000;
}

ThinkingEffort adaptive_output_effort(const ModelConfig& config) {
  const auto effort = config.thinking_effort();
  return !effort || *effort == ThinkingEffort::Off ? ThinkingEffort::High : *effort;
}

bool model_supports_temperature(std::string_view provider_name, const ModelConfig& config) {
  return supports_temperature(catalog_record(provider_name, config.model_name));
}

bool requires_explicit_thinking_disable(std::string_view provider_name, std::string_view model_name) {
  const Record record = catalog_record(provider_name, model_name);
  return record && record->thinking_mode == ThinkingMode::Adaptive;
}

std::optional<PrefixMismatchBehavior> block_binding_behavior(const Json& body) {
  const Json* node = &body;
  for (const std::string_view key : {"thinking", "block_binding", "prefix_mismatch_behavior"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  auto parsed = parse_prefix_mismatch_behavior(node->get_ref<const std::string&>());
  return parsed ? std::optional(*parsed) : std::nullopt;
}

}  // namespace nuvex::formats::anthropic
