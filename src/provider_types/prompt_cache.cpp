#include "provider_types/prompt_cache.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/utf8.hpp"
#include "provider_types/model_families.hpp"

namespace nuvex::provider_types {

namespace {

using base::Json;
using Kind = CacheSemantics::Kind;

// A breakpoint this many blocks before the latest one keeps the cache warm
// for a follow-up whose latest breakpoint moved past the lookback window.
constexpr std::size_t kSecondBreakpointDistance = 20;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool has_visible_text(const Json& v) {
  return v.is_string() && !base::trim_end_white_space(v.get_ref<const std::string&>()).empty();
}

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

CacheSemantics CacheSemantics::for_model(std::string_view provider, std::string_view model) {
  auto kind = [&] {
    if (is_one_of(provider, {"anthropic", "kimi_code", "minimax", "zai"})) return Kind::Explicit;
    if (is_one_of(provider, {"openrouter", "litellm"}))
      return model.starts_with("anthropic/") ? Kind::Explicit : Kind::Unspecified;
    if (is_one_of(provider, {"databricks", "aws_bedrock", "gcp_vertex_ai"}))
      return model.contains("claude") ? Kind::Explicit : Kind::Unspecified;
    if (is_one_of(provider,
                  {"groq", "zhipu", "mistral", "alibaba", "moonshot", "together", "fireworks-ai", "custom_deepseek"}))
      return Kind::Automatic;
    if (is_one_of(provider, {"openai", "azure_openai", "github_copilot"}))
      return provider_types::is_openai_responses_model(model) ? Kind::Unspecified : Kind::Automatic;
    if (is_one_of(provider, {"snowflake", "sagemaker_tgi"})) return Kind::Unsupported;
    return Kind::Unspecified;
  }();
  return CacheSemantics{kind, 4};
}

bool has_cacheable_content(const Json& message) {
  const Json* content = member(message, "content");
  if (!content) return false;
  if (content->is_string()) return has_visible_text(*content);
  if (!content->is_array() || content->empty()) return false;
  const Json& last = content->back();
  const Json* type = member(last, "type");
  if (!type || !type->is_string()) return false;
  if (*type == "image_url") return true;
  if (*type == "text") {
    const Json* text = member(last, "text");
    return text && has_visible_text(*text);
  }
  return false;
}

void mark_last_content_block(Json& message) {
  if (!has_cacheable_content(message)) return;
  Json& content = message["content"];
  if (content.is_array()) {
    content.back()["cache_control"] = ephemeral();
    return;
  }
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(content);
  block["cache_control"] = ephemeral();
  content = Json::array({std::move(block)});
}

std::vector<std::size_t> cumulative_block_offsets(const Json& messages) {
  std::vector<std::size_t> offsets;
  if (!messages.is_array()) return offsets;
  offsets.reserve(messages.size());
  std::size_t total = 0;
  for (const Json& message : messages) {
    if (const Json* content = member(message, "content")) {
      if (content->is_array()) total += content->size();
      else if (content->is_string()) total += 1;
    }
    if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) total += calls->size();
    if (member(message, "reasoning_content")) total += 1;
    offsets.push_back(total);
  }
  return offsets;
}

void apply_chat_payload_breakpoints(Json& payload) {
  if (!payload.is_object()) return;
  if (auto it = payload.find("messages"); it != payload.end() && it->is_array()) {
    Json& messages = *it;
    const auto offsets = cumulative_block_offsets(messages);
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (!has_cacheable_content(messages[i])) continue;
      mark_last_content_block(messages[i]);
      const std::size_t threshold = offsets[i] >= kSecondBreakpointDistance ? offsets[i] - kSecondBreakpointDistance : 0;
      for (std::size_t j = i; j-- > 0;) {
        if (offsets[j] <= threshold && has_cacheable_content(messages[j])) {
          mark_last_content_block(messages[j]);
          break;
        }
      }
      break;
    }
    for (Json& message : messages) {
      const Json* role = member(message, "role");
      if (role && *role == "system") {
        mark_last_content_block(message);
        break;
      }
    }
  }
  if (auto it = payload.find("tools"); it != payload.end() && it->is_array() && !it->empty()) {
    Json& last = it->back();
    if (last.is_object()) {
      if (auto function = last.find("function"); function != last.end() && function->is_object())
        (*function)["cache_control"] = ephemeral();
    }
  }
}

}  // namespace nuvex::provider_types
