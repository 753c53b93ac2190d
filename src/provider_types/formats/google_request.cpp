#include "provider_types/formats/google_request.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/formats/openai_tools.hpp"

namespace nuvex::formats::google {

namespace {

using conversation::Message;
using conversation::Role;
using provider_types::ModelConfig;
using provider_types::ThinkingEffort;

constexpr std::string_view kNonPdfDocumentReason = "only application/pdf documents can be sent to this provider";
constexpr std::string_view kToolDoneText = "Tool call is done.";
// Lets the first call of a turn through the service's signature check when
// the stored history has no signature for it (a call made by another model).
constexpr std::string_view kSkipSignatureValidator = "skip_thought_signature_validator";
constexpr std::int32_t kDefaultMaxOutputTokens = 4096;

Json text_part(std::string_view text) {
  Json part = Json::object();
  part["text"] = text;
  return part;
}

// Message blocks always use the snake-case keys; tool-result media of
// "gemini-3" models the camel-case ones.
Json inline_data_part(std::string_view mime_type, std::string_view data, bool camel_case) {
  Json inner = Json::object();
  inner[camel_case ? "mimeType" : "mime_type"] = mime_type;
  inner["data"] = data;
  Json part = Json::object();
  part[camel_case ? "inlineData" : "inline_data"] = std::move(inner);
  return part;
}

const std::string* signature_in(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(kThoughtSignatureKey);
  return it != metadata->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_sendable(const Message& message) {
  if (!message.metadata.agent_visible) return false;
  for (const auto& block : message.content)
    if (!block.as<conversation::ToolConfirmationRequest>() && !block.as<conversation::ActionRequired>()) return true;
  return false;
}

// A user message that says something, as opposed to one that only returns
// tool results.
bool is_real_user_turn(const Message& message) {
  if (message.role != Role::User) return false;
  for (const auto& block : message.content)
    if (!block.as<conversation::ToolResponse>()) return true;
  return false;
}

Json function_response_part(const conversation::ToolResponse& response, std::string_view name, bool gemini_3) {
  if (!response.tool_result)
    return build_function_response_part(response.id, name, "Error: " + response.tool_result.error().display(), {});
  std::vector<Json> inline_parts;
  std::string text;
  bool first_text = true;
  auto add_text = [&](std::string_view piece) {
    if (!first_text) text += '\n';
    first_text = false;
    text += piece;
  };
  for (const auto& item : response.tool_result->content) {
    if (const auto* image = std::get_if<mcp::ImageContent>(&item)) {
      if (!image->mime_type.empty()) inline_parts.push_back(inline_data_part(image->mime_type, image->data, gemini_3));
    } else if (const auto* text_item = std::get_if<mcp::TextContent>(&item)) {
      add_text(text_item->text);
    } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
      const auto* blob = std::get_if<mcp::BlobResourceContents>(&resource->resource);
      if (blob && blob->mime_type && !blob->mime_type->empty())
        inline_parts.push_back(inline_data_part(*blob->mime_type, blob->blob, gemini_3));
      else add_text(conversation::extract_text_from_resource(resource->resource));
    }
  }
  if (text.empty()) text = kToolDoneText;
  return build_function_response_part(response.id, name, text, std::move(inline_parts));
}

struct ThinkingDecision {
  std::optional<std::string_view> level;
  std::optional<std::int32_t> budget;
  bool include_thoughts = false;
};

std::int32_t thinking_budget(const ModelConfig& config, std::optional<std::int32_t> default_budget) {
  std::int32_t budget =
      config.request_param<std::int32_t>("thinking_budget").value_or(default_budget.value_or(kDefaultThinkingBudget));
  if (budget < 0) {
    base::log::warn(fmt::format("Invalid thinking budget '{}' for model '{}'. Must be >= 0. Using '{}'.", budget,
                                config.model_name, kDefaultThinkingBudget));
    budget = kDefaultThinkingBudget;
  }
  return budget;
}

std::optional<ThinkingDecision> thinking_decision(const ModelConfig& config, std::string_view lower_name,
                                                  std::optional<std::int32_t> default_budget) {
  const auto effort = config.thinking_effort();
  const bool on = config.reasoning != false && effort != ThinkingEffort::Off;
  if (on) {
    if (lower_name.starts_with("gemini-3")) {
      if (!effort) return std::nullopt;
      std::string_view level = "high";
      if (*effort == ThinkingEffort::Low) level = "low";
      else if (*effort == ThinkingEffort::Medium) level = lower_name.starts_with("gemini-3-pro") ? "low" : "medium";
      return ThinkingDecision{level, std::nullopt, true};
    }
    if (lower_name.starts_with("gemini-2.5"))
      return ThinkingDecision{std::nullopt, thinking_budget(config, default_budget), true};
    return std::nullopt;
  }
  if (lower_name.starts_with("gemini-3.5") || lower_name.starts_with("gemini-3.6"))
    return ThinkingDecision{"minimal", std::nullopt, false};
  if (lower_name.starts_with("gemini-2.5-flash")) return ThinkingDecision{std::nullopt, 0, false};
  return std::nullopt;
}

}  // namespace

Json build_function_response_part(std::string_view id, std::string_view name, std::string_view text,
                                  std::vector<Json> inline_parts) {
  Json content = Json::object();
  content["text"] = text;
  Json response = Json::object();
  response["content"] = std::move(content);
  Json inner = Json::object();
  inner["id"] = id;
  inner["name"] = name;
  inner["response"] = std::move(response);
  if (!inline_parts.empty()) {
    Json parts = Json::array();
    for (auto& p : inline_parts) parts.push_back(std::move(p));
    inner["parts"] = std::move(parts);
  }
  Json part = Json::object();
  part["functionResponse"] = std::move(inner);
  return part;
}

void insert_thought_signature(Json& part, std::string_view signature) { part[kThoughtSignatureKey] = signature; }

Json format_tools(std::span<const mcp::Tool> tools) {
  Json declarations = Json::array();
  for (const auto& tool : tools) {
    Json d = Json::object();
    d["name"] = tool.name;
    d["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    auto properties = tool.input_schema.is_object() ? tool.input_schema.find("properties") : tool.input_schema.end();
    if (properties != tool.input_schema.end() && properties->is_object() && !properties->empty())
      d["parametersJsonSchema"] = tool.input_schema;
    declarations.push_back(std::move(d));
  }
  return declarations;
}

Json format_messages(std::span<const Message> messages, bool gemini_3) {
  std::vector<const Message*> kept;
  kept.reserve(messages.size());
  for (const auto& m : messages)
    if (is_sendable(m)) kept.push_back(&m);

  std::size_t turn_start = 0;
  for (std::size_t i = kept.size(); i-- > 0;) {
    if (is_real_user_turn(*kept[i])) {
      turn_start = i;
      break;
    }
  }

  std::unordered_map<std::string, std::string> sent_names;
  Json contents = Json::array();
  for (std::size_t position = 0; position < kept.size(); ++position) {
    const Message& message = *kept[position];
    const bool assistant = message.role == Role::Assistant;
    const bool current_turn = position >= turn_start;
    bool first_call = true;
    Json parts = Json::array();
    for (const auto& block : message.content) {
      std::visit(
          [&]<class T>(const T& b) {
            if constexpr (std::is_same_v<T, mcp::TextContent>) {
              if (!b.text.empty()) parts.push_back(text_part(b.text));
            } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
              parts.push_back(inline_data_part(b.mime_type, b.data, false));
            } else if constexpr (std::is_same_v<T, conversation::DocumentContent>) {
              if (b.mime_type == "application/pdf") parts.push_back(inline_data_part(b.mime_type, b.data, false));
              else
                parts.push_back(
                    text_part(provider_types::documents::unsupported_document_text(b, kNonPdfDocumentReason)));
            } else if constexpr (std::is_same_v<T, conversation::ToolRequest>) {
              if (!b.tool_call) {
                parts.push_back(text_part("Error: " + b.tool_call.error().display()));
                return;
              }
              std::string name = sanitize_function_name(b.tool_call->name);
              Json call = Json::object();
              call["id"] = b.id;
              call["name"] = name;
              if (b.tool_call->arguments && !b.tool_call->arguments->empty()) call["args"] = *b.tool_call->arguments;
              sent_names[b.id] = std::move(name);
              Json part = Json::object();
              part["functionCall"] = std::move(call);
              if (current_turn) {
                if (const std::string* signature = signature_in(b.metadata)) insert_thought_signature(part, *signature);
                else if (assistant && first_call) insert_thought_signature(part, kSkipSignatureValidator);
              }
              first_call = false;
              parts.push_back(std::move(part));
            } else if constexpr (std::is_same_v<T, conversation::ToolResponse>) {
              auto it = sent_names.find(b.id);
              Json part =
                  function_response_part(b, it != sent_names.end() ? std::string_view(it->second) : b.id, gemini_3);
              if (current_turn)
                if (const std::string* signature = signature_in(b.metadata)) insert_thought_signature(part, *signature);
              parts.push_back(std::move(part));
            }
          },
          block.value);
    }
    if (parts.empty()) continue;
    Json content = Json::object();
    content["role"] = assistant ? "model" : "user";
    content["parts"] = std::move(parts);
    contents.push_back(std::move(content));
  }
  return contents;
}

base::Result<Json> create_request_with_thinking_budget(const ModelConfig& config, std::string_view system,
                                                       std::span<const Message> messages,
                                                       std::span<const mcp::Tool> tools,
                                                       std::optional<std::int32_t> default_thinking_budget) {
  const std::string lower_name = base::ascii_lower(config.model_name);
  const bool gemini_3 = lower_name.starts_with("gemini-3");

  Json generation = Json::object();
  if (!gemini_3 && config.temperature) {
    // Sent as the float's exact value widened to double (0.7f is 0.699999988079071).
    const double temperature = *config.temperature;
    generation["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  }
  generation["maxOutputTokens"] = config.max_tokens.value_or(kDefaultMaxOutputTokens);
  if (auto thinking = thinking_decision(config, lower_name, default_thinking_budget)) {
    Json thinking_config = Json::object();
    if (thinking->level) thinking_config["thinkingLevel"] = *thinking->level;
    if (thinking->budget) thinking_config["thinkingBudget"] = *thinking->budget;
    thinking_config["includeThoughts"] = thinking->include_thoughts;
    generation["thinkingConfig"] = std::move(thinking_config);
  }

  Json body = Json::object();
  body["systemInstruction"] = Json{{"parts", Json::array({text_part(system)})}};
  body["contents"] = format_messages(messages, gemini_3);
  if (!tools.empty()) body["tools"] = Json{{"functionDeclarations", format_tools(tools)}};
  body["generationConfig"] = std::move(generation);
  return body;
}

}  // namespace nuvex::formats::google
