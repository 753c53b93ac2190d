#include "provider_types/formats/databricks_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/formats/openai_tools.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/prompt_cache.hpp"

namespace nuvex::formats::databricks {

using base::Json;
using conversation::Message;
using conversation::Role;
using provider_types::ImageWireFormat;
using provider_types::ModelConfig;

namespace {

constexpr std::int32_t kDefaultMaxTokens = 4096;
constexpr std::string_view kOmittedImageText = "[image omitted: model does not support vision]";
constexpr std::string_view kAssistantDocumentReason = "documents can only be sent in user messages";
constexpr std::string_view kNonPdfDocumentReason = "only application/pdf documents can be sent to this provider";
constexpr std::string_view kUnparseableToolName = "unparseable_tool_call";
constexpr std::string_view kToolErrorPrefix = "The tool call returned the following error:\n";
constexpr std::string_view kToolImageUploadedText =
    "This tool result included an image that is uploaded in the next message.";
constexpr std::string_view kToolImageOmittedText =
    "This tool result included an image that was omitted as the model does not support vision.";

// Parameters that steer this program; never copied into the body.
constexpr std::array<std::string_view, 6> kReservedParams = {"cache_ttl",
                                                             "thinking_effort",
                                                             "emit_clear_thinking",
                                                             "disable_prompt_cache",
                                                             "preserve_thinking_context",
                                                             "preserve_unsigned_thinking"};

Json text_part(std::string_view text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

Json reasoning_part(Json summary) {
  Json part = Json::object();
  part["type"] = "reasoning";
  part["summary"] = Json::array({std::move(summary)});
  return part;
}

Json chat_message(Json content, std::string_view role) {
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = role;
  return message;
}

Json tool_message(std::string_view id, std::string content) {
  Json message = chat_message(Json(std::move(content)), "tool");
  message["tool_call_id"] = id;
  return message;
}

Json tool_call_entry(const conversation::ToolRequest& request) {
  Json entry = Json::object();
  entry["id"] = request.id;
  entry["type"] = "function";
  Json function = Json::object();
  if (!request.tool_call) {
    function["name"] = kUnparseableToolName;
    function["arguments"] = "{}";
    entry["function"] = std::move(function);
    return entry;
  }
  function["name"] = sanitize_function_name(request.tool_call->name);
  const auto& arguments = request.tool_call->arguments;
  function["arguments"] = arguments ? base::to_compact(*arguments) : std::string("{}");
  entry["function"] = std::move(function);
  if (request.metadata && request.metadata->is_object())
    for (const auto& [key, value] : request.metadata->items()) entry[key] = value;
  return entry;
}

// Reasoning belongs to the model that wrote it; a message that names no
// model is taken as the current one's.
bool from_other_model(const Message& message, std::string_view model_name) {
  const auto& inference = message.metadata.inference;
  if (!inference) return false;
  const std::string_view requested = inference->requested_model;
  const std::string_view resolved = inference->resolved_model ? *inference->resolved_model : std::string_view();
  if (requested.empty() && resolved.empty()) return false;
  return requested != model_name && resolved != model_name;
}

struct Formatter {
  ImageWireFormat image_format;
  std::string_view model_name;
  bool vision;
  std::vector<Json>& out;

  void tool_response(const conversation::ToolResponse& response, std::vector<Json>& pending_images) const {
    if (!response.tool_result) {
      out.push_back(
          tool_message(response.id, fmt::format("{}{}", kToolErrorPrefix, response.tool_result.error().display())));
      return;
    }
    std::string joined;
    bool first = true;
    auto add = [&](std::string_view text) {
      if (!first) joined += ' ';
      first = false;
      joined += text;
    };
    for (const auto& item : response.tool_result->content) {
      if (const auto* text = std::get_if<mcp::TextContent>(&item)) {
        add(text->text);
      } else if (const auto* image = std::get_if<mcp::ImageContent>(&item)) {
        add(vision ? kToolImageUploadedText : kToolImageOmittedText);
        if (vision)
          pending_images.push_back(
              chat_message(Json::array({provider_types::images::convert_image(*image, image_format)}), "user"));
      } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
        add(conversation::extract_text_from_resource(resource->resource));
      }
    }
    out.push_back(tool_message(response.id, std::move(joined)));
  }

  void message(const Message& message) const {
    const bool assistant = message.role == Role::Assistant;
    const bool other_model = from_other_model(message, model_name);
    std::vector<Json> parts;
    bool array_form = false;
    std::optional<Json> tool_calls;
    std::vector<Json> pending_images;
    for (const auto& block : message.content) {
      std::visit(
          [&]<class T>(const T& b) {
            if constexpr (std::is_same_v<T, mcp::TextContent>) {
              if (b.text.empty()) return;
              parts.push_back(text_part(b.text));
              if (!vision) return;
              const auto path = provider_types::images::detect_image_path(b.text);
              if (!path) return;
              array_form = true;
              // An unreadable file leaves the text to speak for itself.
              if (auto image = provider_types::images::load_image_file(*path))
                parts.push_back(provider_types::images::convert_image(*image, image_format));
            } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
              parts.push_back(vision ? provider_types::images::convert_image(b, image_format)
                                     : text_part(kOmittedImageText));
            } else if constexpr (std::is_same_v<T, conversation::DocumentContent>) {
              if (!assistant && b.mime_type == "application/pdf")
                parts.push_back(provider_types::documents::convert_document(b, ImageWireFormat::OpenAi));
              else
                parts.push_back(text_part(provider_types::documents::unsupported_document_text(
                    b, assistant ? kAssistantDocumentReason : kNonPdfDocumentReason)));
            } else if constexpr (std::is_same_v<T, conversation::ThinkingContent>) {
              if (other_model) return;
              Json summary = Json::object();
              summary["type"] = "summary_text";
              summary["text"] = b.thinking;
              summary["signature"] = b.signature;
              parts.push_back(reasoning_part(std::move(summary)));
              array_form = true;
            } else if constexpr (std::is_same_v<T, conversation::RedactedThinkingContent>) {
              if (other_model) return;
              Json summary = Json::object();
              summary["type"] = "summary_encrypted_text";
              summary["data"] = b.data;
              parts.push_back(reasoning_part(std::move(summary)));
              array_form = true;
            } else if constexpr (std::is_same_v<T, conversation::ToolRequest>) {
              if (!tool_calls) tool_calls = Json::array();
              tool_calls->push_back(tool_call_entry(b));
            } else if constexpr (std::is_same_v<T, conversation::ToolResponse>) {
              tool_response(b, pending_images);
            }
            // Confirmations, actions, notifications and errors stay with the agent.
          },
          block.value);
    }
    for (auto& m : pending_images) out.push_back(std::move(m));
    if (parts.empty() && !tool_calls) return;
    Json content;
    if (parts.size() == 1 && !array_form && parts.front()["type"] == "text") {
      content = std::move(parts.front()["text"]);
    } else if (!parts.empty()) {
      content = Json::array();
      for (auto& p : parts) content.push_back(std::move(p));
    }
    Json wire = chat_message(std::move(content), assistant ? "assistant" : "user");
    if (tool_calls) wire["tool_calls"] = std::move(*tool_calls);
    out.push_back(std::move(wire));
  }
};

bool is_reserved_param(std::string_view name) {
  return std::ranges::find(kReservedParams, name) != kReservedParams.end();
}

Json widened(float value) {
  // The float's exact value widened to double (0.7f is 0.699999988079071).
  const double temperature = value;
  return std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
}

void add_claude_thinking(Json& body, std::string_view provider_name, const ModelConfig& config) {
  const std::int32_t max_tokens = config.max_tokens.value_or(kDefaultMaxTokens);
  switch (anthropic::thinking_type_for_provider(provider_name, config)) {
    case anthropic::ThinkingType::Enabled: {
      const std::int32_t budget = anthropic::thinking_budget_tokens(config);
      // The limit covers the answer and the thinking together.
      body["max_tokens"] = static_cast<std::int64_t>(max_tokens) + budget;
      Json thinking = Json::object();
      thinking["type"] = "enabled";
      thinking["budget_tokens"] = budget;
      body["thinking"] = std::move(thinking);
      // Claude takes a temperature of 0 to 1, and only 1 while thinking.
      body["temperature"] = 1;
      return;
    }
    case anthropic::ThinkingType::Adaptive: {
      body["thinking"] = Json{{"type", "adaptive"}};
      Json output = Json::object();
      output["effort"] = provider_types::to_string(anthropic::adaptive_output_effort(config));
      body["output_config"] = std::move(output);
      break;
    }
    case anthropic::ThinkingType::None:
      if (anthropic::requires_explicit_thinking_disable(provider_name, config.model_name))
        body["thinking"] = Json{{"type", "disabled"}};
      if (config.temperature && anthropic::model_supports_temperature(provider_name, config))
        body["temperature"] = widened(*config.temperature);
      break;
  }
  body["max_completion_tokens"] = max_tokens;
}

}  // namespace

std::vector<Json> format_messages(std::span<const Message> messages, ImageWireFormat image_format,
                                  std::string_view model_name, bool vision) {
  std::vector<Json> out;
  out.reserve(messages.size());
  const Formatter formatter{image_format, model_name, vision, out};
  for (const auto& message : messages) formatter.message(message);
  return out;
}

base::Result<std::vector<Json>> format_tools(std::span<const mcp::Tool> tools) {
  std::unordered_set<std::string_view> seen;
  std::vector<Json> definitions;
  definitions.reserve(tools.size());
  for (const auto& tool : tools) {
    if (!seen.insert(tool.name).second) return base::fail(fmt::format("Duplicate tool name: {}", tool.name));
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    function["parameters"] = tool.input_schema;
    Json definition = Json::object();
    definition["type"] = "function";
    definition["function"] = std::move(function);
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

base::Result<Json> create_request_for_provider(std::string_view provider_name, const ModelConfig& config,
                                               std::string_view system, std::span<const Message> messages,
                                               std::span<const mcp::Tool> tools, ImageWireFormat image_format) {
  const std::string& model_name = config.model_name;
  if (model_name.starts_with("o1-mini"))
    return base::fail(
        "o1-mini model is not currently supported since nuvex uses tool calling and o1-mini does not support it. "
        "Please use o1 or o3 models instead.");

  const auto split = provider_types::extract_reasoning_effort(model_name);
  const bool reasoning_model = provider_types::is_openai_responses_model(split.base);

  Json body = Json::object();
  body["model"] = split.base;
  Json message_list = Json::array();
  message_list.push_back(chat_message(Json(system), "system"));
  for (auto& m : format_messages(messages, image_format, model_name, config.supports_vision == true))
    message_list.push_back(std::move(m));
  body["messages"] = std::move(message_list);

  if (reasoning_model) {
    // A configured effort wins over one written into the model name.
    std::optional<std::string> effort = split.effort;
    if (const auto thinking = config.thinking_effort())
      effort = provider_types::openai_reasoning_effort_for_thinking(split.base, *thinking);
    if (effort) body["reasoning_effort"] = std::move(*effort);
  }

  if (!tools.empty()) {
    auto definitions = NUVEX_TRY(format_tools(tools));
    validate_tool_schemas(definitions);
    Json tool_list = Json::array();
    for (auto& d : definitions) tool_list.push_back(std::move(d));
    body["tools"] = std::move(tool_list);
  }

  const bool claude = model_name.contains("claude");
  if (claude) {
    add_claude_thinking(body, provider_name, config);
  } else {
    if (!reasoning_model && config.temperature && anthropic::model_supports_temperature(provider_name, config))
      body["temperature"] = widened(*config.temperature);
    body["max_completion_tokens"] = config.max_tokens.value_or(kDefaultMaxTokens);
  }

  if (claude && !config.request_param<bool>("disable_prompt_cache").value_or(false))
    provider_types::apply_chat_payload_breakpoints(body);

  if (config.request_params)
    for (const auto& [name, value] : *config.request_params)
      if (!is_reserved_param(name)) body[name] = value;
  return body;
}

}  // namespace nuvex::formats::databricks
