#include "provider_types/formats/bedrock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/base64.hpp"
#include "base/overloaded.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::formats::bedrock {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;

constexpr std::string_view kDocumentReason = "this provider does not accept document input";

// The last path component of a resource URI, or the whole URI when it has none.
std::string_view resource_file_name(std::string_view uri) {
  std::string_view path = uri;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == ".." || last == "/") return uri;
  return last;
}

// The suffix "-v<digits>" with an optional ":<digits>" at the very end of a model id, leftmost match.
std::optional<std::size_t> version_suffix_start(std::string_view id) {
  for (std::size_t at = id.find("-v"); at != std::string_view::npos; at = id.find("-v", at + 1)) {
    std::size_t i = at + 2;
    const std::size_t digits_start = i;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) ++i;
    if (i == digits_start) continue;
    if (i == id.size()) return at;
    if (id[i] != ':') continue;
    const std::size_t minor_start = ++i;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) ++i;
    if (i > minor_start && i == id.size()) return at;
  }
  return std::nullopt;
}

// A 32-bit float as the short decimal a user wrote, not its binary expansion.
double float_as_written(float value) { return std::stod(fmt::format("{}", value)); }

}  // namespace

Result<Json> to_bedrock_image(std::string_view data, std::string_view mime_type) {
  std::string_view format;
  if (mime_type == "image/png") format = "png";
  else if (mime_type == "image/jpeg" || mime_type == "image/jpg") format = "jpeg";
  else if (mime_type == "image/gif") format = "gif";
  else if (mime_type == "image/webp") format = "webp";
  else return base::fail(fmt::format("Unsupported image format: {}. Bedrock supports png, jpeg, gif, webp", mime_type));
  if (!base::base64_decode(data)) return base::fail("Failed to decode base64 image data: Invalid input");
  return Json{{"image", {{"format", format}, {"source", {{"bytes", data}}}}}};
}

Json to_bedrock_document(std::string_view name, std::string_view format, std::string_view bytes) {
  return Json{{"document", {{"format", format}, {"name", name}, {"source", {{"bytes", base::base64_encode(bytes)}}}}}};
}

Result<Json> to_bedrock_tool_result_content_block(std::string_view tool_use_id, mcp::Content item) {
  return std::visit(
      base::Overloaded{
          [](mcp::TextContent& t) -> Result<Json> { return Json{{"text", std::move(t.text)}}; },
          [](mcp::ImageContent& i) -> Result<Json> { return to_bedrock_image(i.data, i.mime_type); },
          [](mcp::AudioContent&) -> Result<Json> { return base::fail("Audio is not supported by Bedrock provider"); },
          [&](mcp::EmbeddedResource& r) -> Result<Json> {
            const auto* text = std::get_if<mcp::TextResourceContents>(&r.resource);
            if (!text) return base::fail("Blob resource content is not supported by Bedrock provider yet");
            const std::string clean = conversation::sanitize_unicode_tags(text->text);
            const std::string_view file = resource_file_name(text->uri);
            const auto dot = file.find('.');
            if (dot != std::string_view::npos) {
              const std::string_view ext = file.substr(dot + 1);
              if (ext == "md" || ext == "txt" || ext == "csv")
                return to_bedrock_document(fmt::format("{}-{}", tool_use_id, file.substr(0, dot)), ext, clean);
            }
            return Json{{"text", clean}};
          },
          [](mcp::ResourceLink&) -> Result<Json> { return Json{{"text", "[Resource link]"}}; },
      },
      item);
}

Result<Json> to_bedrock_message_content(const MessageContentBlock& block) {
  return std::visit(
      base::Overloaded{
          [](const mcp::TextContent& t) -> Result<Json> { return Json{{"text", t.text}}; },
          [](const mcp::ImageContent& i) -> Result<Json> { return to_bedrock_image(i.data, i.mime_type); },
          [](const conversation::DocumentContent& d) -> Result<Json> {
            return Json{{"text", provider_types::documents::unsupported_document_text(d, kDocumentReason)}};
          },
          [](const conversation::ToolRequest& r) -> Result<Json> {
            if (!r.tool_call)
              return Json{{"toolUse", {{"toolUseId", r.id}, {"name", "unparseable_tool_call"}, {"input", Json::object()}}}};
            const auto& args = r.tool_call->arguments;
            return Json{{"toolUse",
                         {{"toolUseId", r.id}, {"name", r.tool_call->name}, {"input", args ? *args : Json::object()}}}};
          },
          [](const conversation::ToolResponse& r) -> Result<Json> {
            if (!r.tool_result) {
              const std::string text = conversation::sanitize_unicode_tags(
                  "The tool call returned the following error:\n" + r.tool_result.error().display());
              return Json{{"toolResult",
                           {{"toolUseId", r.id}, {"content", Json::array({Json{{"text", text}}})}, {"status", "error"}}}};
            }
            Json content = Json::array();
            for (const auto& item : r.tool_result->content)
              content.push_back(NUVEX_TRY(to_bedrock_tool_result_content_block(r.id, item)));
            return Json{{"toolResult", {{"toolUseId", r.id}, {"content", std::move(content)}, {"status", "success"}}}};
          },
          [](const conversation::ToolConfirmationRequest&) -> Result<Json> { return Json{{"text", ""}}; },
          [](const conversation::ActionRequired&) -> Result<Json> { return Json{{"text", ""}}; },
          [](const conversation::ThinkingContent& t) -> Result<Json> {
            Json reasoning{{"text", t.thinking}};
            if (!t.signature.empty()) reasoning["signature"] = t.signature;
            return Json{{"reasoningContent", {{"reasoningText", std::move(reasoning)}}}};
          },
          [](const conversation::RedactedThinkingContent& r) -> Result<Json> {
            if (!base::base64_decode(r.data)) return Json{{"text", ""}};
            return Json{{"reasoningContent", {{"redactedContent", r.data}}}};
          },
          [](const conversation::SystemNotificationContent&) -> Result<Json> {
            return base::fail("SystemNotification should not get passed to the provider");
          },
          [](const conversation::ErrorContent&) -> Result<Json> {
            return base::fail("Error content should not get passed to the provider");
          },
      },
      block.value);
}

Result<Json> to_bedrock_message_with_caching(const Message& message, bool cache_point,
                                             std::optional<std::string_view> model) {
  bool foreign = false;
  if (model && message.metadata.inference) {
    const auto& inference = *message.metadata.inference;
    const std::string resolved = inference.resolved_model.value_or("");
    foreign = (!inference.requested_model.empty() || !resolved.empty()) && *model != inference.requested_model &&
              *model != resolved;
  }
  Json content = Json::array();
  for (const auto& block : message.content) {
    if (foreign) {
      if (block.as<conversation::RedactedThinkingContent>()) continue;
      if (const auto* t = block.as<conversation::ThinkingContent>(); t && !t->signature.empty()) continue;
    }
    content.push_back(NUVEX_TRY(to_bedrock_message_content(block)));
  }
  if (cache_point && !content.empty()) content.push_back(Json{{"cachePoint", {{"type", "default"}}}});
  return Json{{"role", message.role == mcp::Role::Assistant ? "assistant" : "user"}, {"content", std::move(content)}};
}

Result<Json> sanitize_json_unicode_tags(Json value) {
  if (value.is_string()) return Json(conversation::strip_unicode_tags(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    for (auto& item : value) item = NUVEX_TRY(sanitize_json_unicode_tags(std::move(item)));
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto& [key, member] : value.items()) {
      std::string clean = conversation::strip_unicode_tags(key);
      if (out.contains(clean)) return base::fail("JSON contains a duplicate key after Unicode tag sanitization");
      out[std::move(clean)] = NUVEX_TRY(sanitize_json_unicode_tags(std::move(member)));
    }
    return out;
  }
  return value;
}

Result<Json> from_bedrock_json(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return base::fail("Expected a valid float");
  if (value.is_array() || value.is_object())
    for (const auto& member : value)
      if (auto checked = from_bedrock_json(member); !checked) return checked;
  return value;
}

Result<Json> to_bedrock_tool(const mcp::Tool& tool) {
  Json schema = tool.input_schema.is_object() ? tool.input_schema : Json::object();
  if (!schema.contains("type")) schema["type"] = "object";
  schema = NUVEX_TRY(sanitize_json_unicode_tags(std::move(schema)));
  return Json{{"toolSpec",
               {{"name", tool.name},
                {"description", conversation::strip_unicode_tags(tool.description.value_or(""))},
                {"inputSchema", {{"json", std::move(schema)}}}}}};
}

Result<Json> to_bedrock_tool_config(const std::vector<mcp::Tool>& tools) {
  Json list = Json::array();
  for (const auto& tool : tools) list.push_back(NUVEX_TRY(to_bedrock_tool(tool)));
  return Json{{"tools", std::move(list)}};
}

std::optional<provider_types::ModelConfig> bedrock_anthropic_model_config(const provider_types::ModelConfig& config) {
  const auto at = config.model_name.rfind("anthropic.");
  if (at == std::string::npos) return std::nullopt;
  std::string id = config.model_name.substr(at);
  if (auto suffix = version_suffix_start(id)) id.erase(*suffix);
  auto reduced = config;
  reduced.model_name = std::move(id);
  return reduced;
}

Json bedrock_inference_config(const provider_types::ModelConfig& config) {
  Json out = Json::object();
  if (config.max_tokens) out["maxTokens"] = *config.max_tokens;
  if (config.temperature) {
    bool accepted = true;
    if (auto reduced = bedrock_anthropic_model_config(config)) {
      accepted = anthropic::model_supports_temperature("anthropic", *reduced);
    } else if (auto record = canonical::maybe_get_canonical_model("aws_bedrock", config.model_name)) {
      accepted = record->temperature.value_or(false);
    }
    if (accepted) out["temperature"] = float_as_written(*config.temperature);
  }
  return out;
}

std::optional<Json> bedrock_anthropic_thinking_fields(const provider_types::ModelConfig& config) {
  const auto reduced = bedrock_anthropic_model_config(config);
  if (!reduced) return std::nullopt;
  switch (anthropic::thinking_type_for_provider("anthropic", *reduced)) {
    case anthropic::ThinkingType::Adaptive:
      return Json{{"thinking", {{"type", "adaptive"}}},
                  {"output_config", {{"effort", provider_types::to_string(anthropic::adaptive_output_effort(config))}}}};
    case anthropic::ThinkingType::Enabled: {
      std::int64_t budget = anthropic::thinking_budget_tokens(config);
      if (config.max_tokens) {
        const std::int64_t room = std::max<std::int64_t>(std::int64_t{*config.max_tokens} - 1024,
                                                         std::numeric_limits<std::int32_t>::min());
        budget = std::min(budget, room);
        if (budget < 1024) return std::nullopt;
      }
      return Json{{"thinking", {{"type", "enabled"}, {"budget_tokens", static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0))}}}};
    }
    case anthropic::ThinkingType::None:
      if (anthropic::requires_explicit_thinking_disable("anthropic", reduced->model_name))
        return Json{{"thinking", {{"type", "disabled"}}}};
      return std::nullopt;
  }
  return std::nullopt;
}

conversation::ToolCall tool_call_from_input(std::string name, const Json& input) {
  auto checked = from_bedrock_json(input);
  if (checked) checked = sanitize_json_unicode_tags(std::move(*checked));
  if (!checked) return std::unexpected(mcp::ErrorData{-32602, checked.error().message(), std::nullopt});
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = checked->is_object() ? std::move(*checked) : Json::object();
  return call;
}

base::Expected<mcp::Content, mcp::ErrorData> from_bedrock_tool_result_content_block(const Json& block) {
  if (block.is_object() && block.contains("text") && block["text"].is_string())
    return mcp::Content(mcp::TextContent{block["text"].get<std::string>(), std::nullopt, std::nullopt});
  return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, "Unsupported tool result from Bedrock", std::nullopt});
}

Result<MessageContentBlock> from_bedrock_content_block(const Json& block) {
  if (!block.is_object() || block.empty()) return base::fail("Unsupported Bedrock content block type: Unknown");
  const std::string& kind = block.begin().key();
  const Json& body = block.begin().value();
  if (kind == "text" && body.is_string()) return MessageContentBlock::text(body.get<std::string>());
  if (kind == "reasoningContent") {
    if (body.contains("reasoningText") && body["reasoningText"].is_object()) {
      const Json& r = body["reasoningText"];
      return MessageContentBlock::thinking(r.value("text", ""), r.value("signature", ""));
    }
    if (body.contains("redactedContent") && body["redactedContent"].is_string())
      return MessageContentBlock(conversation::RedactedThinkingContent{body["redactedContent"].get<std::string>()});
    return base::fail("Unsupported Bedrock reasoning content variant: Unknown");
  }
  if (kind == "toolUse" && body.is_object()) {
    return MessageContentBlock(conversation::ToolRequest{
        body.value("toolUseId", ""), tool_call_from_input(body.value("name", ""), body.value("input", Json::object())),
        std::nullopt, std::nullopt});
  }
  if (kind == "toolResult" && body.is_object()) {
    conversation::ToolResult result;
    const Json content = body.value("content", Json::array());
    if (!content.is_array() || content.empty()) {
      result = std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, "Empty content for tool use from Bedrock", std::nullopt});
    } else {
      mcp::CallToolResult ok;
      ok.is_error = false;
      for (const auto& item : content) {
        auto converted = from_bedrock_tool_result_content_block(item);
        if (!converted) {
          result = std::unexpected(std::move(converted).error());
          break;
        }
        ok.content.push_back(std::move(*converted));
      }
      if (result) result = std::move(ok);
    }
    return MessageContentBlock(conversation::ToolResponse{body.value("toolUseId", ""),
                                                          conversation::sanitize_tool_result(std::move(result)),
                                                          std::nullopt});
  }
  if (kind == "cachePoint") return base::fail("CachePoint blocks should have been filtered out during message processing");
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"audio", "Audio"},         {"citationsContent", "CitationsContent"}, {"document", "Document"},
      {"guardContent", "GuardContent"}, {"image", "Image"}, {"searchResult", "SearchResult"}, {"video", "Video"}};
  for (const auto& [wire, name] : kNames)
    if (kind == wire) return base::fail(fmt::format("Unsupported Bedrock content block type: {}", name));
  return base::fail("Unsupported Bedrock content block type: Unknown");
}

Result<Message> from_bedrock_message(const Json& message) {
  const std::string role = message.is_object() ? message.value("role", "") : "";
  Message out;
  if (role == "assistant") out = Message::assistant();
  else if (role == "user") out = Message::user();
  else return base::fail("Unknown role from Bedrock");
  out.created = static_cast<std::int64_t>(std::time(nullptr));
  const Json content = message.value("content", Json::array());
  if (content.is_array())
    for (const auto& block : content) {
      if (block.is_object() && block.contains("cachePoint")) continue;
      out.content.push_back(NUVEX_TRY(from_bedrock_content_block(block)));
    }
  return out;
}

}  // namespace nuvex::formats::bedrock
