#include "core/otel/gen_ai/gen_ai_telemetry.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "base/ascii.hpp"

namespace nuvex::otel::gen_ai_telemetry {

namespace {

using base::Json;

std::string_view error_kind_json(conversation::MessageErrorKind kind) {
  switch (kind) {
    case conversation::MessageErrorKind::Authentication: return "authentication";
    case conversation::MessageErrorKind::ContextLengthExceeded: return "contextLengthExceeded";
    case conversation::MessageErrorKind::CreditsExhausted: return "creditsExhausted";
    case conversation::MessageErrorKind::Other: break;
  }
  return "other";
}

Json part(std::string_view type) {
  Json out = Json::object();
  out["type"] = type;
  return out;
}

Json part(std::string_view type, const std::string& content) {
  Json out = part(type);
  out["content"] = content;
  return out;
}

bool merges_into(const Json& earlier, const Json& next) {
  const auto& type = next["type"];
  if (type != "text" && type != "reasoning") return false;
  if (earlier["type"] != type) return false;
  const auto a = earlier.find("content");
  const auto b = next.find("content");
  return a != earlier.end() && b != next.end() && a->is_string() && b->is_string();
}

bool is_tool_request(const MessageContentBlock& block) { return block.as<conversation::ToolRequest>() != nullptr; }

}  // namespace

bool capture_message_content() {
  const char* value = std::getenv("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT");
  return value && base::equal_ignoring_ascii_case(value, "true");
}

std::string agent_name(const std::optional<base::Json>& session_recipe) {
  if (session_recipe && session_recipe->is_object()) {
    const auto title = session_recipe->find("title");
    if (title != session_recipe->end() && title->is_string()) return title->get<std::string>();
  }
  return "nuvex";
}

base::Json message_part_json(const MessageContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Json {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, mcp::TextContent>) {
          return part("text", b.text);
        } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
          Json out = part("blob");
          out["modality"] = "image";
          out["mime_type"] = b.mime_type;
          out["content"] = b.data;
          return out;
        } else if constexpr (std::is_same_v<T, conversation::DocumentContent>) {
          Json out = part("blob");
          out["modality"] = "document";
          out["mime_type"] = b.mime_type;
          out["name"] = b.name ? Json(*b.name) : Json(nullptr);
          out["content"] = b.data;
          return out;
        } else if constexpr (std::is_same_v<T, conversation::ToolRequest>) {
          if (!b.tool_call) {
            Json out = part("tool_call_error");
            out["id"] = b.id;
            out["error"] = b.tool_call.error().display();
            return out;
          }
          Json out = part("tool_call");
          out["id"] = b.id;
          out["name"] = b.tool_call->name;
          out["arguments"] = b.tool_call->arguments ? *b.tool_call->arguments : Json::object();
          return out;
        } else if constexpr (std::is_same_v<T, conversation::ToolResponse>) {
          Json out = part("tool_call_response");
          out["id"] = b.id;
          if (b.tool_result) {
            out["response"] = mcp::to_json(*b.tool_result);
          } else {
            Json error = Json::object();
            error["error"] = b.tool_result.error().display();
            out["response"] = std::move(error);
          }
          return out;
        } else if constexpr (std::is_same_v<T, conversation::ToolConfirmationRequest>) {
          Json out = part("tool_confirmation");
          out["id"] = b.id;
          out["name"] = b.tool_name;
          out["arguments"] = b.arguments;
          return out;
        } else if constexpr (std::is_same_v<T, conversation::ActionRequired>) {
          Json out = part("action_required");
          out["data"] = conversation::to_json(b.data);
          return out;
        } else if constexpr (std::is_same_v<T, conversation::ThinkingContent>) {
          return part("reasoning", b.thinking);
        } else if constexpr (std::is_same_v<T, conversation::RedactedThinkingContent>) {
          return part("redacted_reasoning");
        } else if constexpr (std::is_same_v<T, conversation::SystemNotificationContent>) {
          return part("system_notification", b.msg);
        } else {
          static_assert(std::is_same_v<T, conversation::ErrorContent>);
          Json out = part("error");
          out["kind"] = error_kind_json(b.kind);
          out["content"] = b.message;
          return out;
        }
      },
      block.value);
}

base::Json message_json(const Message& message) {
  const bool all_responses =
      !message.content.empty() && std::ranges::all_of(message.content, [](const MessageContentBlock& block) {
        return block.as<conversation::ToolResponse>() != nullptr;
      });
  Json parts = Json::array();
  for (const auto& block : message.content) {
    Json next = message_part_json(block);
    if (!parts.empty() && merges_into(parts.back(), next)) {
      auto& content = parts.back()["content"].get_ref<std::string&>();
      content += next["content"].get_ref<const std::string&>();
      continue;
    }
    parts.push_back(std::move(next));
  }
  Json out = Json::object();
  out["role"] = all_responses ? "tool" : message.role == conversation::Role::Assistant ? "assistant" : "user";
  out["parts"] = std::move(parts);
  return out;
}

std::string input_messages_json(std::span<const Message> messages) {
  Json out = Json::array();
  for (const auto& message : messages) out.push_back(message_json(message));
  return base::to_compact(out);
}

std::string output_message_json(const Message& message) {
  Json object = message_json(message);
  object["finish_reason"] = std::ranges::any_of(message.content, is_tool_request) ? "tool_call" : "stop";
  Json out = Json::array();
  out.push_back(std::move(object));
  return base::to_compact(out);
}

std::string simple_input_json(std::string_view text) {
  Json object = Json::object();
  object["role"] = "user";
  object["content"] = text;
  return base::to_compact(Json::array({std::move(object)}));
}

std::string simple_output_json(std::string_view text) {
  Json object = Json::object();
  object["role"] = "assistant";
  object["content"] = text;
  object["finish_reason"] = "stop";
  return base::to_compact(Json::array({std::move(object)}));
}

void append_message(std::optional<Message>& accumulated, const Message& message) {
  if (!accumulated) {
    accumulated = message;
    return;
  }
  accumulated->content.insert(accumulated->content.end(), message.content.begin(), message.content.end());
}

std::string tool_result_json(const ToolResult& result) {
  Json out = Json::object();
  if (!result) {
    out["status"] = "error";
    out["error"] = result.error().display();
  } else {
    out["status"] = result->is_error.value_or(false) ? "error" : "success";
    out["value"] = mcp::to_json(*result);
  }
  return base::to_compact(out);
}

namespace detail {

std::string finish_reasons_json(const std::vector<std::string>& reasons) {
  Json out = Json::array();
  for (const auto& reason : reasons) out.push_back(reason);
  return base::to_compact(out);
}

std::string arguments_json(const mcp::CallToolRequestParams& call) {
  return call.arguments ? base::to_compact(*call.arguments) : std::string("{}");
}

std::string call_tool_result_json(const mcp::CallToolResult& result) { return base::to_compact(mcp::to_json(result)); }

}  // namespace detail

}  // namespace nuvex::otel::gen_ai_telemetry
