#include "provider_types/formats/openai_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/formats/openai_tools.hpp"

namespace nuvex::formats {

using base::Json;
using conversation::Message;
using conversation::Role;
using provider_types::ImageWireFormat;
using provider_types::ModelConfig;
using provider_types::ThinkingPreservationFormat;

namespace {

constexpr std::string_view kAssistantImageText = "[Image content removed - not supported in assistant messages]";
constexpr std::string_view kOmittedImageText = "[image omitted: model does not support vision]";
constexpr std::string_view kAssistantDocumentReason = "documents can only be sent in user messages";
constexpr std::string_view kNonPdfDocumentReason = "only application/pdf documents can be sent to this provider";
constexpr std::string_view kUnparseableToolName = "unparseable_tool_call";
constexpr std::string_view kToolErrorPrefix = "The tool call returned the following error:\n";
constexpr std::string_view kToolImageUploadedText =
    "This tool result included an image that is uploaded in the next message.";
constexpr std::string_view kToolImageOmittedText =
    "This tool result included an image that was omitted as the model does not support vision.";

// Parameters that steer this program, or parts of the body it owns; never
// copied into the body.
constexpr std::array<std::string_view, 10> kReservedParams = {
    "model",           "stream",          "messages",           "cache_ttl",
    "stream_options",  "thinking_effort", "emit_clear_thinking", "disable_prompt_cache",
    "preserve_thinking_context", "preserve_unsigned_thinking"};

Json text_part(std::string_view text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

Json tool_message(std::string_view id, std::string content) {
  Json message = Json::object();
  message["role"] = "tool";
  message["content"] = std::move(content);
  message["tool_call_id"] = id;
  return message;
}

Json image_follow_up(const mcp::ImageContent& image, ImageWireFormat format) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({provider_types::images::convert_image(image, format)});
  return message;
}

Json tool_call_object(const conversation::ToolRequest& request) {
  Json call = Json::object();
  call["id"] = request.id;
  call["type"] = "function";
  Json function = Json::object();
  if (!request.tool_call) {
    function["name"] = kUnparseableToolName;
    function["arguments"] = "{}";
    call["function"] = std::move(function);
    return call;
  }
  const auto& params = *request.tool_call;
  function["name"] = sanitize_function_name(params.name);
  function["arguments"] = params.arguments ? base::to_compact(*params.arguments) : std::string("{}");
  call["function"] = std::move(function);
  if (request.metadata && request.metadata->is_object())
    for (const auto& [key, value] : request.metadata->items()) call[key] = value;
  return call;
}

// One part of a message's content: a text (borrowed from the message or a
// constant, or made for it) or, for media, the finished wire part.
using ContentPart = std::variant<std::string_view, std::string, Json>;

std::string_view part_text(const ContentPart& part) {
  if (const auto* view = std::get_if<std::string_view>(&part)) return *view;
  return std::get<std::string>(part);
}

Json part_json(ContentPart&& part) {
  if (auto* json = std::get_if<Json>(&part)) return std::move(*json);
  if (auto* text = std::get_if<std::string>(&part)) return text_part(*text);
  return text_part(std::get<std::string_view>(part));
}

// What one stored message turns into before the reasoning is settled.
struct FormattedMessage {
  std::vector<ContentPart> parts;
  bool has_media = false;  // forces the array form of "content"
  std::optional<Json> tool_calls;
  std::vector<Json> tool_messages;
  std::vector<Json> image_follow_ups;
  std::string reasoning;
};

void add_user_text(FormattedMessage& out, const std::string& text, const OpenAiFormatOptions& options,
                   ImageWireFormat format) {
  out.parts.emplace_back(std::string_view(text));
  if (!options.send_images) return;
  const auto path = provider_types::images::detect_image_path(text);
  if (!path) return;
  // An unreadable file leaves the text to speak for itself.
  if (auto image = provider_types::images::load_image_file(*path)) {
    out.parts.emplace_back(provider_types::images::convert_image(*image, format));
    out.has_media = true;
  }
}

void add_tool_response(FormattedMessage& out, const conversation::ToolResponse& response,
                       const OpenAiFormatOptions& options, ImageWireFormat format) {
  if (!response.tool_result) {
    out.tool_messages.push_back(
        tool_message(response.id, fmt::format("{}{}", kToolErrorPrefix, response.tool_result.error().display())));
    return;
  }
  std::string content;
  bool first = true;
  for (const auto& item : response.tool_result->content) {
    if (!first) content += ' ';
    first = false;
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) {
      content += text->text;
    } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
      content += conversation::extract_text_from_resource(resource->resource);
    } else if (const auto* image = std::get_if<mcp::ImageContent>(&item)) {
      content += options.send_images ? kToolImageUploadedText : kToolImageOmittedText;
      if (options.send_images) out.image_follow_ups.push_back(image_follow_up(*image, format));
    }
  }
  out.tool_messages.push_back(tool_message(response.id, std::move(content)));
}

FormattedMessage format_blocks(const Message& message, const OpenAiFormatOptions& options, ImageWireFormat format) {
  const bool assistant = message.role == Role::Assistant;
  FormattedMessage out;
  for (const auto& block : message.content) {
    std::visit(
        [&]<class T>(const T& b) {
          if constexpr (std::is_same_v<T, mcp::TextContent>) {
            if (b.text.empty()) return;
            if (assistant)
              out.parts.emplace_back(std::string_view(b.text));
            else
              add_user_text(out, b.text, options, format);
          } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
            if (!assistant && options.send_images) {
              out.parts.emplace_back(provider_types::images::convert_image(b, format));
              out.has_media = true;
            } else {
              out.parts.emplace_back(assistant ? kAssistantImageText : kOmittedImageText);
            }
          } else if constexpr (std::is_same_v<T, conversation::DocumentContent>) {
            if (!assistant && b.mime_type == "application/pdf") {
              // The file form is the only one Chat Completions takes, whatever the image form.
              out.parts.emplace_back(provider_types::documents::convert_document(b, ImageWireFormat::OpenAi));
              out.has_media = true;
            } else {
              out.parts.emplace_back(provider_types::documents::unsupported_document_text(
                  b, assistant ? kAssistantDocumentReason : kNonPdfDocumentReason));
            }
          } else if constexpr (std::is_same_v<T, conversation::ToolRequest>) {
            if (!out.tool_calls) out.tool_calls = Json::array();
            out.tool_calls->push_back(tool_call_object(b));
          } else if constexpr (std::is_same_v<T, conversation::ToolResponse>) {
            add_tool_response(out, b, options, format);
          } else if constexpr (std::is_same_v<T, conversation::ThinkingContent>) {
            out.reasoning += b.thinking;
          }
        },
        block.value);
  }
  return out;
}

std::optional<Json> content_of(FormattedMessage& m) {
  if (m.parts.empty()) return std::nullopt;
  if (m.has_media) {
    Json parts = Json::array();
    parts.get_ref<Json::array_t&>().reserve(m.parts.size());
    for (auto& p : m.parts) parts.push_back(part_json(std::move(p)));
    return parts;
  }
  if (m.parts.size() == 1) return Json(part_text(m.parts.front()));
  std::size_t size = m.parts.size() - 1;
  for (const auto& p : m.parts) size += part_text(p).size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += part_text(m.parts[i]);
  }
  return Json(std::move(joined));
}

// Reasoning sent without an answer or a tool call is held back and joins the
// next assistant message that is sent; repeated text is not doubled.
std::string combine_reasoning(std::string pending, std::string own) {
  if (own.empty() || pending.ends_with(own)) return pending;
  if (own.starts_with(pending)) return own;
  return pending + own;
}

bool has_string(const Json& object, std::string_view key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool has_tool_calls(const Json& message) {
  auto calls = message.find("tool_calls");
  return calls != message.end() && calls->is_array() && !calls->empty();
}

bool has_no_content(const Json& message) {
  auto c = message.find("content");
  return c == message.end() || c->is_null() || (c->is_string() && c->get_ref<const std::string&>().empty()) ||
         (c->is_array() && c->empty());
}

bool is_image_only_user(const Json& message) {
  if (!has_string(message, "role", "user")) return false;
  auto c = message.find("content");
  return c != message.end() && c->is_array() && !c->empty() && std::ranges::all_of(*c, [](const Json& part) {
           return part.is_object() && has_string(part, "type", "image_url");
         });
}

// An assistant turn the model split in two: the same reasoning, only more
// tool calls.
bool continues_tool_turn(const Json& message, const Json& reasoning) {
  if (!has_string(message, "role", "assistant") || !has_tool_calls(message) || !has_no_content(message)) return false;
  auto r = message.find("reasoning_content");
  return r != message.end() && *r == reasoning;
}

// Endpoints that check reasoning replay want one assistant message per
// reasoning, holding all of its tool calls, before the tool results.
std::vector<Json> merge_split_tool_call_turns(std::vector<Json> in) {
  std::vector<Json> out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    Json head = std::move(in[i++]);
    auto reasoning_it = head.find("reasoning_content");
    if (!has_string(head, "role", "assistant") || !has_tool_calls(head) || reasoning_it == head.end()) {
      out.push_back(std::move(head));
      continue;
    }
    const Json reasoning = *reasoning_it;
    std::vector<Json> between;
    std::size_t next = i;
    for (;;) {
      std::size_t k = next;
      while (k < in.size() && has_string(in[k], "role", "tool")) ++k;
      if (k == next) break;
      while (k < in.size() && is_image_only_user(in[k])) ++k;
      if (k == in.size() || !continues_tool_turn(in[k], reasoning)) break;
      for (; next < k; ++next) between.push_back(std::move(in[next]));
      for (auto& call : in[k]["tool_calls"]) head["tool_calls"].push_back(std::move(call));
      next = k + 1;
    }
    out.push_back(std::move(head));
    for (auto& m : between) out.push_back(std::move(m));
    i = next;
  }
  return out;
}

std::string reasoning_in_content_form(const std::string& reasoning, ThinkingPreservationFormat format) {
  if (format == ThinkingPreservationFormat::ContentXml) return fmt::format("<think>\n{}\n</think>\n\n", reasoning);
  return reasoning + "\n\n";
}

void move_reasoning_into_content(std::vector<Json>& messages, ThinkingPreservationFormat format) {
  for (auto& message : messages) {
    auto it = message.find("reasoning_content");
    if (it == message.end()) continue;
    const Json reasoning = std::move(*it);
    message.erase("reasoning_content");
    if (!reasoning.is_string()) continue;
    std::string text = reasoning_in_content_form(reasoning.get_ref<const std::string&>(), format);
    auto content = message.find("content");
    if (content != message.end() && content->is_string()) {
      *content = text + content->get_ref<const std::string&>();
    } else if (content != message.end() && content->is_array()) {
      content->insert(content->begin(), text_part(text));
    } else if (content == message.end() || content->is_null()) {
      message["content"] = base::trim_end_white_space(text);
    }
  }
}

bool is_reserved_param(std::string_view name) {
  return std::ranges::find(kReservedParams, name) != kReservedParams.end();
}

}  // namespace

OpenAiFormatOptions OpenAiFormatOptions::defaults_for(const ModelConfig& config) {
  return {.emit_reasoning_content = true,
          .send_images = config.supports_vision.value_or(false),
          .thinking_format = std::nullopt};
}

std::vector<Json> format_messages_with_options(std::span<const Message> messages, ImageWireFormat image_format,
                                               const OpenAiFormatOptions& options) {
  std::vector<Json> out;
  out.reserve(messages.size());
  std::string pending_reasoning;
  std::string last_reasoning;
  // Whether an assistant message carries both tool calls and reasoning, the
  // only kind the merge of split tool-call turns starts from.
  bool reasoned_tool_calls = false;
  for (const auto& message : messages) {
    const bool assistant = message.role == Role::Assistant;
    FormattedMessage f = format_blocks(message, options, image_format);

    Json wire = Json::object();
    wire.get_ref<Json::object_t&>().reserve(4);
    wire["role"] = assistant ? "assistant" : "user";
    const bool has_calls = f.tool_calls.has_value();
    if (has_calls) wire["tool_calls"] = std::move(*f.tool_calls);
    if (auto content = content_of(f))
      wire["content"] = std::move(*content);
    else if (assistant && has_calls)
      wire["content"] = nullptr;
    const bool has_content = wire.contains("content");

    if (options.emit_reasoning_content) {
      std::string reasoning = std::move(f.reasoning);
      if (!assistant) {
        pending_reasoning.clear();
        last_reasoning.clear();
      } else if (!has_content && !has_calls && f.tool_messages.empty() && !reasoning.empty()) {
        pending_reasoning += reasoning;
        continue;
      } else {
        if (!pending_reasoning.empty()) {
          reasoning = combine_reasoning(std::move(pending_reasoning), std::move(reasoning));
          pending_reasoning.clear();
        }
        // A tool-call turn of the model repeats the reasoning it acted on.
        if (has_calls && reasoning.empty())
          reasoning = last_reasoning;
        else
          last_reasoning = reasoning;
      }
      if (!reasoning.empty()) {
        wire["reasoning_content"] = std::move(reasoning);
        if (has_calls) reasoned_tool_calls = true;
      }
    }

    if (has_content || has_calls) out.push_back(std::move(wire));
    for (auto& m : f.tool_messages) out.push_back(std::move(m));
    for (auto& m : f.image_follow_ups) out.push_back(std::move(m));
  }

  if (reasoned_tool_calls) out = merge_split_tool_call_turns(std::move(out));
  if (options.thinking_format && *options.thinking_format != ThinkingPreservationFormat::ReasoningContent)
    move_reasoning_into_content(out, *options.thinking_format);
  return out;
}

base::Result<Json> create_request(const ModelConfig& config, std::string_view system, std::span<const Message> messages,
                                  std::span<const mcp::Tool> tools, ImageWireFormat image_format, bool stream) {
  return create_request_with_options(config, system, messages, tools, image_format, stream,
                                     OpenAiFormatOptions::defaults_for(config));
}

base::Result<Json> create_request_with_options(const ModelConfig& config, std::string_view system,
                                               std::span<const Message> messages, std::span<const mcp::Tool> tools,
                                               ImageWireFormat image_format, bool stream,
                                               const OpenAiFormatOptions& options) {
  const auto split = provider_types::extract_reasoning_effort(config.model_name);
  return create_request_for_model_with_options(config, split.base, config.model_name, system, messages, tools,
                                               image_format, stream, options);
}

base::Result<Json> create_request_for_model_with_options(const ModelConfig& config, std::string_view model_name,
                                                         std::string_view classify_name, std::string_view system,
                                                         std::span<const Message> messages,
                                                         std::span<const mcp::Tool> tools, ImageWireFormat image_format,
                                                         bool stream, const OpenAiFormatOptions& options) {
  if (base::ascii_lower(config.model_name).starts_with("o1-mini"))
    return base::fail(
        "o1-mini model is not currently supported since nuvex uses tool calling and o1-mini does not support it. "
        "Please use o1 or o3 models instead.");

  const auto classified = provider_types::extract_reasoning_effort(classify_name);
  const bool reasoning_model = provider_types::is_openai_responses_model(classified.base);
  const bool xai_effort_model = provider_types::supports_xai_reasoning_effort(classified.base);
  const auto thinking_effort = config.thinking_effort();

  std::optional<std::string> effort;
  if (reasoning_model) {
    // A configured effort wins over one written into the model name.
    effort =
        thinking_effort ? provider_types::openai_reasoning_effort_for_thinking(classified.base, *thinking_effort) : classified.effort;
  } else if (xai_effort_model && thinking_effort) {
    effort = provider_types::xai_reasoning_effort_for_thinking(classified.base, *thinking_effort);
  }

  Json system_message = Json::object();
  system_message["role"] = reasoning_model ? "developer" : "system";
  system_message["content"] = system;

  auto formatted = format_messages_with_options(messages, image_format, options);
  Json message_list = Json::array();
  message_list.get_ref<Json::array_t&>().reserve(formatted.size() + 1);
  message_list.push_back(std::move(system_message));
  for (auto& m : formatted) message_list.push_back(std::move(m));

  auto declarations = NUVEX_TRY(format_tools(tools));
  validate_tool_schemas(declarations);

  // Room for every member up front: a growing object copies its members
  // (the constant keys make them copy, not move), and here that would be
  // the whole conversation, twice.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(8 + (config.request_params ? config.request_params->size() : 0));
  body["model"] = model_name;
  body["messages"] = std::move(message_list);
  if (effort) body["reasoning_effort"] = std::move(*effort);
  if (!declarations.empty()) {
    Json tool_list = Json::array();
    for (auto& d : declarations) tool_list.push_back(std::move(d));
    body["tools"] = std::move(tool_list);
  }
  if (!reasoning_model && !xai_effort_model && config.temperature) {
    // Sent as the float's exact value widened to double (0.7f is 0.699999988079071).
    const double temperature = *config.temperature;
    body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  }
  if (config.max_tokens) body[reasoning_model ? "max_completion_tokens" : "max_tokens"] = *config.max_tokens;
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
  }
  if (config.request_params) {
    for (const auto& [name, value] : *config.request_params)
      if (!is_reserved_param(name)) body[name] = value;
  }
  return body;
}

}  // namespace nuvex::formats
