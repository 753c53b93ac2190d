#include "provider_types/formats/openai_responses_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/formats/openai_tools.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::formats {

namespace {

using base::Json;
using conversation::Message;
using conversation::Role;

constexpr std::string_view kImageOmitted = "[image omitted: model does not support vision]";

Json part(std::string_view type, std::string_view text) {
  Json p = Json::object();
  p["type"] = type;
  p["text"] = text;
  return p;
}

Json input_text(std::string_view text) { return part("input_text", text); }

Json output_text(std::string_view text) {
  Json p = part("output_text", text);
  p["annotations"] = Json::array();
  return p;
}

Json input_image(const mcp::ImageContent& image) {
  Json p = Json::object();
  p["type"] = "input_image";
  p["image_url"] = fmt::format("data:{};base64,{}", image.mime_type, image.data);
  return p;
}

Json message_item(std::string_view role, Json content) {
  Json item = Json::object();
  item["type"] = "message";
  item["role"] = role;
  item["content"] = std::move(content);
  return item;
}

Json call_output_item(std::string_view call_id, Json output) {
  Json item = Json::object();
  item["type"] = "function_call_output";
  item["call_id"] = call_id;
  item["output"] = std::move(output);
  return item;
}

Json document_part(const conversation::DocumentContent& document, Role role) {
  if (role == Role::Assistant)
    return output_text(
        provider_types::documents::unsupported_document_text(document, "documents can only be sent in user messages"));
  if (document.mime_type != "application/pdf")
    return input_text(provider_types::documents::unsupported_document_text(
        document, "only application/pdf documents can be sent to this provider"));
  Json file =
      std::move(provider_types::documents::convert_document(document, provider_types::ImageWireFormat::OpenAi)["file"]);
  file["type"] = "input_file";
  return file;
}

// The text that stands for a tool-result item sent as a string.
std::string result_text(const mcp::Content& item) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, mcp::TextContent>)
          return c.text;
        else if constexpr (std::is_same_v<T, mcp::ImageContent>)
          return std::string(kImageOmitted);
        else if constexpr (std::is_same_v<T, mcp::AudioContent>)
          return "[Audio content]";
        else if constexpr (std::is_same_v<T, mcp::EmbeddedResource>)
          return conversation::extract_text_from_resource(c.resource);
        else
          return "[Resource link]";
      },
      item);
}

Json tool_output(const mcp::CallToolResult& result, bool send_images) {
  const auto is_image = [](const mcp::Content& c) { return std::holds_alternative<mcp::ImageContent>(c); };
  if (send_images && std::ranges::any_of(result.content, is_image)) {
    Json parts = Json::array();
    for (const auto& item : result.content)
      parts.push_back(is_image(item) ? input_image(std::get<mcp::ImageContent>(item)) : input_text(result_text(item)));
    return parts;
  }
  std::string text;
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) text += '\n';
    text += result_text(result.content[i]);
  }
  return text;
}

void add_tool_request(Json& input, const conversation::ToolRequest& request) {
  if (!request.tool_call) {
    input.push_back(call_output_item(request.id, "Error: " + request.tool_call.error().message));
    return;
  }
  const auto& call = *request.tool_call;
  base::log::debug(fmt::format("Replaying function_call with call_id: {}, name: {}", request.id, call.name));
  Json item = Json::object();
  item["type"] = "function_call";
  item["call_id"] = request.id;
  item["name"] = sanitize_function_name(call.name);
  item["arguments"] = call.arguments ? base::to_compact(*call.arguments) : std::string("{}");
  input.push_back(std::move(item));
}

void add_tool_response(Json& input, const conversation::ToolResponse& response, bool send_images) {
  if (!response.tool_result) {
    base::log::debug(fmt::format("Sending function_call_output error with call_id: {}", response.id));
    input.push_back(call_output_item(response.id, "Error: " + response.tool_result.error().message));
    return;
  }
  input.push_back(call_output_item(response.id, tool_output(*response.tool_result, send_images)));
}

std::optional<std::string> choose_effort(const provider_types::ModelConfig& config, const provider_types::ReasoningEffortSplit& split) {
  if (!provider_types::is_openai_responses_model(split.base)) return std::nullopt;
  if (!split.effort) {
    const auto thinking = config.thinking_effort();
    if (!thinking) return std::nullopt;
    return provider_types::openai_reasoning_effort_for_thinking(split.base, *thinking);
  }
  // Already lower-cased by the split.
  const std::string& suffix = *split.effort;
  // "none" is sent as asked even where the family would map "off" elsewhere.
  if (suffix == "none") return suffix;
  if (const auto thinking = provider_types::parse_thinking_effort(suffix))
    if (auto effort = provider_types::openai_reasoning_effort_for_thinking(split.base, *thinking)) return effort;
  return suffix;
}

// "gpt-5.6" or "gpt-5-6" as a whole segment of the name, bounded by its ends,
// "-" or "/".
bool is_gpt_5_6(std::string_view base_name) {
  const std::string lower = base::ascii_lower(base_name);
  const auto bounded = [&](std::size_t at, std::size_t len) {
    const bool before = at == 0 || lower[at - 1] == '-' || lower[at - 1] == '/';
    const std::size_t end = at + len;
    const bool after = end == lower.size() || lower[end] == '-' || lower[end] == '/';
    return before && after;
  };
  for (std::string_view needle : {"gpt-5.6", "gpt-5-6"})
    for (auto at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1))
      if (bounded(at, needle.size())) return true;
  return false;
}

base::Result<std::optional<std::string>> reasoning_mode(const provider_types::ModelConfig& config,
                                                        std::string_view base_name) {
  const auto mode = config.request_param<std::string>("reasoning_mode");
  if (!mode) return std::optional<std::string>();
  std::string lower = base::ascii_lower(*mode);
  if (lower != "standard" && lower != "pro")
    return base::fail(fmt::format("Invalid reasoning_mode '{}'. Supported values are: standard, pro", *mode));
  if (!is_gpt_5_6(base_name)) return base::fail("reasoning_mode is only supported for GPT-5.6 models");
  return std::optional<std::string>(std::move(lower));
}

Json tool_declaration(const mcp::Tool& tool) {
  Json decl = Json::object();
  decl["type"] = "function";
  decl["name"] = tool.name;
  decl["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
  decl["parameters"] = tool.input_schema;
  decl["strict"] = false;
  return decl;
}

}  // namespace

void add_message_items(Json& input, std::span<const Message> messages, bool send_images) {
  for (const auto& message : messages) {
    if (!message.metadata.agent_visible) continue;
    const Role role = message.role;
    const std::string_view role_text = role == Role::Assistant ? "assistant" : "user";
    Json pending = Json::array();
    const auto flush = [&] {
      if (pending.empty()) return;
      input.push_back(message_item(role_text, std::move(pending)));
      pending = Json::array();
    };

    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        if (text->text.empty()) continue;
        pending.push_back(role == Role::Assistant ? output_text(text->text) : input_text(text->text));
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        pending.push_back(send_images ? input_image(*image) : input_text(kImageOmitted));
      } else if (const auto* document = block.as<conversation::DocumentContent>()) {
        pending.push_back(document_part(*document, role));
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        if (role != Role::Assistant) continue;
        flush();
        add_tool_request(input, *request);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        flush();
        add_tool_response(input, *response, send_images);
      }
      // Reasoning is never sent back, nor are the blocks meant for the
      // user or the agent only.
    }
    flush();
  }
}

base::Result<Json> create_responses_request(const provider_types::ModelConfig& config, std::string_view system,
                                            std::span<const Message> messages, std::span<const mcp::Tool> tools) {
  const auto split = provider_types::extract_reasoning_effort(config.model_name);
  return create_responses_request_for_model(config, split.base, config.model_name, system, messages, tools);
}

base::Result<Json> create_responses_request_for_model(const provider_types::ModelConfig& config,
                                                      std::string_view model_name, std::string_view analyze_name,
                                                      std::string_view system, std::span<const Message> messages,
                                                      std::span<const mcp::Tool> tools) {
  Json input = Json::array();
  if (!system.empty()) {
    Json content = Json::array();
    content.push_back(input_text(system));
    input.push_back(message_item("system", std::move(content)));
  }
  add_message_items(input, messages, config.supports_vision.value_or(false));

  const auto split = provider_types::extract_reasoning_effort(analyze_name);
  const bool responses_family = provider_types::is_openai_responses_model(split.base);
  const auto effort = choose_effort(config, split);
  const auto mode = NUVEX_TRY(reasoning_mode(config, split.base));

  // Room for every member, and the "stream" the provider adds: a growing
  // object copies its members (the input among them) rather than moving them.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(8);
  body["model"] = model_name;
  body["input"] = std::move(input);
  body["store"] = config.request_param<bool>("store").value_or(false);
  if (effort || mode) {
    Json reasoning = Json::object();
    if (effort) {
      reasoning["effort"] = *effort;
      reasoning["summary"] = "auto";
    }
    if (mode) reasoning["mode"] = *mode;
    body["reasoning"] = std::move(reasoning);
  }
  if (!tools.empty()) {
    Json declarations = Json::array();
    for (const auto& tool : tools) declarations.push_back(tool_declaration(tool));
    body["tools"] = std::move(declarations);
  }
  if (config.temperature && !responses_family) body["temperature"] = static_cast<double>(*config.temperature);
  if (config.max_tokens) body["max_output_tokens"] = *config.max_tokens;
  return body;
}

}  // namespace nuvex::formats
