#include "provider_types/formats/snowflake.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats::snowflake {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;

constexpr std::int32_t kDefaultMaxTokens = 4096;
// The session-naming prompt wants four words back, not a tool call.
constexpr std::string_view kDescriptionPrompt = "Reply with only a description in four words or less";
constexpr std::string_view kContinueText = "Continue the conversation";
constexpr std::string_view kDocumentReason = "this provider does not accept document input";

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A count the service sends as a non-negative integer; one beyond the 32-bit
// range is held at its top rather than wrapped into a negative figure.
std::optional<std::int32_t> count(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(value->get<std::int64_t>(), std::numeric_limits<std::int32_t>::max()));
  return std::nullopt;
}

// Every piece after the first one of a message goes on a line of its own.
void add_piece(std::string& text, std::string_view piece) {
  if (!text.empty()) text += '\n';
  text += piece;
}

void add_tool_result(std::string& text, const conversation::ToolResponse& response) {
  if (!response.tool_result) return;
  std::string joined;
  bool first = true;
  auto join = [&](std::string_view part) {
    if (!first) joined += '\n';
    first = false;
    joined += part;
  };
  for (const auto& item : response.tool_result->content) {
    if (const auto* t = std::get_if<mcp::TextContent>(&item)) {
      join(t->text);
    } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
      const std::string resource_text = conversation::extract_text_from_resource(resource->resource);
      if (!resource_text.empty()) join(resource_text);
    }
  }
  if (!text.empty()) text += '\n';
  if (!joined.empty()) text += "Tool result: " + joined;
}

std::string message_text(const Message& message) {
  std::string text;
  for (const auto& block : message.content) {
    if (const auto* t = block.as<mcp::TextContent>()) {
      add_piece(text, t->text);
    } else if (const auto* document = block.as<conversation::DocumentContent>()) {
      add_piece(text, provider_types::documents::unsupported_document_text(*document, kDocumentReason));
    } else if (const auto* response = block.as<conversation::ToolResponse>()) {
      add_tool_result(text, *response);
    }
  }
  return text;
}

Json role_and_content(std::string_view role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

Result<MessageContentBlock> read_item(const Json& item, std::string_view type) {
  if (type == "tool_use") {
    const std::string* id = text_of(member(item, "tool_use_id"));
    if (!id) return base::fail("Missing tool_use id");
    const std::string* name = text_of(member(item, "name"));
    if (!name) return base::fail("Missing tool_use name");
    const Json* input = member(item, "input");
    if (!input) return base::fail("Missing tool input");
    mcp::CallToolRequestParams call;
    call.name = *name;
    call.arguments = input->is_object() ? *input : Json::object();
    return MessageContentBlock(conversation::ToolRequest{*id, std::move(call), std::nullopt, std::nullopt});
  }
  if (type == "thinking") {
    const std::string* thinking = text_of(member(item, "thinking"));
    if (!thinking) return base::fail("Missing thinking content");
    const std::string* signature = text_of(member(item, "signature"));
    if (!signature) return base::fail("Missing thinking signature");
    return MessageContentBlock::thinking(*thinking, *signature);
  }
  // redacted_thinking
  const std::string* data = text_of(member(item, "data"));
  if (!data) return base::fail("Missing redacted_thinking data");
  return MessageContentBlock(conversation::RedactedThinkingContent{*data});
}

}  // namespace

Json format_system(std::string_view system) { return role_and_content("system", std::string(system)); }

std::vector<Json> format_messages(std::span<const Message> messages) {
  std::vector<Json> out;
  for (const auto& message : messages) {
    std::string text = message_text(message);
    if (text.empty()) continue;
    out.push_back(
        role_and_content(message.role == conversation::Role::Assistant ? "assistant" : "user", std::move(text)));
  }
  // The service refuses a conversation without a turn to answer.
  if (out.empty()) out.push_back(role_and_content("user", std::string(kContinueText)));
  return out;
}

std::vector<Json> format_tools(std::span<const mcp::Tool> tools) {
  std::vector<Json> out;
  std::set<std::string_view> seen;
  for (const auto& tool : tools) {
    if (!seen.insert(tool.name).second) continue;
    Json spec = Json::object();
    spec["type"] = "generic";
    spec["name"] = tool.name;
    spec["description"] = tool.description ? Json(*tool.description) : Json();
    spec["input_schema"] = tool.input_schema;
    Json entry = Json::object();
    entry["tool_spec"] = std::move(spec);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Json> create_request(const provider_types::ModelConfig& config, std::string_view system,
                            std::span<const Message> messages, std::span<const mcp::Tool> tools) {
  Json list = Json::array();
  list.push_back(format_system(system));
  for (auto& m : format_messages(messages)) list.push_back(std::move(m));

  Json body = Json::object();
  body["model"] = config.model_name;
  body["messages"] = std::move(list);
  body["max_tokens"] = config.max_tokens.value_or(kDefaultMaxTokens);
  if (system.find(kDescriptionPrompt) == std::string_view::npos) {
    auto entries = format_tools(tools);
    if (!entries.empty()) body["tools"] = Json(std::move(entries));
  }
  return body;
}

Result<Message> response_to_message(const Json& reply) {
  Message message = Message::assistant();
  const Json* items = member(reply, "content_list");
  if (items && items->is_array() && !items->empty()) {
    for (const Json& item : *items) {
      const std::string* type = text_of(member(item, "type"));
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* text = text_of(member(item, "text")); text && !text->empty())
          message.content.push_back(MessageContentBlock::text(*text));
      } else if (*type == "tool_use" || *type == "thinking" || *type == "redacted_thinking") {
        message.content.push_back(NUVEX_TRY(read_item(item, *type)));
      }
    }
    return message;
  }
  if (const std::string* text = text_of(member(reply, "content")); text && !text->empty())
    message.content.push_back(MessageContentBlock::text(*text));
  return message;
}

conversation::Usage get_usage(const Json& reply) {
  conversation::Usage usage;
  const Json* counts = member(reply, "usage");
  if (!counts) {
    base::log::debug("Failed to get usage data: " +
                     provider_types::ProviderError::usage_error("No usage data found in response").display());
    return usage;
  }
  usage.input_tokens = count(member(*counts, "input_tokens"));
  usage.output_tokens = count(member(*counts, "output_tokens"));
  if (usage.input_tokens && usage.output_tokens) {
    const std::int64_t sum = std::int64_t{*usage.input_tokens} + *usage.output_tokens;
    usage.total_tokens =
        static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
  } else {
    usage.total_tokens = usage.input_tokens ? usage.input_tokens : usage.output_tokens;
  }
  return usage;
}

}  // namespace nuvex::formats::snowflake
