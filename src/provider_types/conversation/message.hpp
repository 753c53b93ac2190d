#pragma once

// One turn of a chat: who spoke, when, an ordered list of content blocks and
// per-message metadata. Its JSON form is the stored and transmitted form
// everywhere (sessions, providers, protocols, recipes).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/tool_envelope.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::provider_types {
class ProviderError;
}

namespace nuvex::conversation {

using Role = mcp::Role;

struct DocumentContent {
  std::string data;
  std::string mime_type;            // "mimeType"
  std::optional<std::string> name;
  bool operator==(const DocumentContent&) const = default;
};

struct ToolChainSummary {
  std::string summary;
  std::uint64_t count = 0;
  bool operator==(const ToolChainSummary&) const = default;
};

struct ToolNameParts {
  std::optional<std::string_view> extension_name;
  std::string_view tool_name;

  // Splits at the first "__".
  static ToolNameParts from(std::string_view name);
  bool operator==(const ToolNameParts&) const = default;
};

struct ToolRequest {
  std::string id;
  ToolCall tool_call;             // "toolCall"
  std::optional<Json> metadata;   // an object
  std::optional<Json> meta;       // "_meta"
  bool operator==(const ToolRequest&) const = default;

  std::optional<ToolNameParts> tool_name_parts() const;
  std::optional<std::string> generated_title() const;
  std::optional<ToolChainSummary> generated_chain_summary() const;
  bool was_executed_externally() const;
  std::string to_readable_string() const;
};

struct ToolResponse {
  std::string id;
  ToolResult tool_result;         // "toolResult"
  std::optional<Json> metadata;
  bool operator==(const ToolResponse&) const = default;
};

struct ToolConfirmationRequest {
  std::string id;
  std::string tool_name;          // "toolName"
  Json arguments = Json::object();
  std::optional<std::string> prompt;
  bool operator==(const ToolConfirmationRequest&) const = default;
};

enum class ElicitationAction { Accept, Decline, Cancel };  // "accept", "decline", "cancel"

struct ToolConfirmationAction {  // "toolConfirmation"
  std::string id;
  std::string tool_name;
  Json arguments = Json::object();
  std::optional<std::string> prompt;
  bool operator==(const ToolConfirmationAction&) const = default;
};
struct ElicitationRequestAction {  // "elicitation"
  std::string id;
  std::string message;
  Json requested_schema;  // "requested_schema"
  bool operator==(const ElicitationRequestAction&) const = default;
};
struct ElicitationResponseAction {  // "elicitationResponse"
  std::string id;
  Json user_data;  // "user_data"
  ElicitationAction action = ElicitationAction::Accept;
  bool operator==(const ElicitationResponseAction&) const = default;
};
struct ToolConfirmationResponseAction {  // "toolConfirmationResponse"
  std::string id;
  Permission permission;
  bool operator==(const ToolConfirmationResponseAction&) const = default;
};

// Tagged by "actionType".
using ActionRequiredData = std::variant<ToolConfirmationAction, ElicitationRequestAction, ElicitationResponseAction,
                                        ToolConfirmationResponseAction>;

struct ActionRequired {
  ActionRequiredData data;
  bool operator==(const ActionRequired&) const = default;
};

struct ThinkingContent {
  std::string thinking;
  std::string signature;
  bool operator==(const ThinkingContent&) const = default;
};

struct RedactedThinkingContent {
  std::string data;
  bool operator==(const RedactedThinkingContent&) const = default;
};

enum class SystemNotificationType { ThinkingMessage, ProgressMessage, InlineMessage, CreditsExhausted };

struct SystemNotificationContent {
  SystemNotificationType notification_type;  // "notificationType"
  std::string msg;
  std::optional<Json> data;
  bool operator==(const SystemNotificationContent&) const = default;
};

// Any unknown text reads as Other.
enum class MessageErrorKind { Authentication, ContextLengthExceeded, CreditsExhausted, Other };

struct ErrorContent {
  MessageErrorKind kind;
  std::string message;
  bool operator==(const ErrorContent&) const = default;
};

// Diagnostic names: "Authentication", "ThinkingMessage", ...
std::string_view debug_name(MessageErrorKind);
std::string_view debug_name(SystemNotificationType);

// The eleven block kinds, in their fixed order; JSON tag "type".
class MessageContentBlock {
 public:
  using Value = std::variant<mcp::TextContent, mcp::ImageContent, DocumentContent, ToolRequest, ToolResponse,
                             ToolConfirmationRequest, ActionRequired, ThinkingContent, RedactedThinkingContent,
                             SystemNotificationContent, ErrorContent>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  MessageContentBlock(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  Value value;

  template <class T>
  const T* as() const { return std::get_if<T>(&value); }
  template <class T>
  T* as() { return std::get_if<T>(&value); }

  // A text block holding `text` unchanged (not sanitised).
  static MessageContentBlock text(std::string text);
  static MessageContentBlock thinking(std::string thinking, std::string signature);
  static MessageContentBlock tool_request_with_provider_index(std::string id, ToolCall call,
                                                              std::optional<Json> metadata, std::int32_t index);
  static MessageContentBlock tool_response_with_metadata(std::string id, ToolResult result,
                                                         std::optional<Json> metadata);
  // From an MCP content item (text not sanitised).
  static MessageContentBlock from(const mcp::Content& item);

  std::optional<MessageContentBlock> filter_for_audience(Role role) const;
  std::optional<MessageContentBlock> user_visible_content() const;
  std::optional<std::string> as_tool_response_text() const;
  // One line per block: "[Image: image/png]", ...
  std::string display_text() const;

  bool operator==(const MessageContentBlock&) const = default;
};

struct InferenceMetadata {
  std::string provider;
  std::string requested_model;                     // "requestedModel"
  std::optional<std::string> resolved_model;       // "resolvedModel"
  std::optional<std::string> provider_session_id;  // "providerSessionId"
  bool operator==(const InferenceMetadata&) const = default;
};

struct MessageMetadata {
  bool user_visible = true;                 // "userVisible"
  bool agent_visible = true;                // "agentVisible"
  std::optional<InferenceMetadata> inference;
  bool output_token_limit_reached = false;  // "outputTokenLimitReached"
  bool steer = false;
  bool turn_context = false;                // "turnContext"
  std::optional<MessageUsage> usage;
  // Operation id (byte order) -> notes object (insertion order).
  std::optional<std::map<std::string, Json>> operations;

  bool operator==(const MessageMetadata&) const = default;

  // Shown to the user, never sent to a model.
  static MessageMetadata user_only();

  const Json* operation_note(std::string_view operation_id, std::string_view key) const;
  void set_operation_note(std::string_view operation_id, std::string_view key, Json value);
};

struct Message {
  std::optional<std::string> id;
  Role role = Role::User;
  std::int64_t created = 0;
  std::vector<MessageContentBlock> content;
  MessageMetadata metadata;

  bool operator==(const Message&) const = default;

  static Message user();
  static Message assistant();
  // A prompt message of an MCP server; its text is sanitised.
  static Message from(const mcp::PromptMessage& prompt);
  static Message from_provider_error(const provider_types::ProviderError& error);

  // "msg_" + a random UUID v4.
  static std::string generate_id();

  Message with_id(std::string id) &&;
  Message with_generated_id() &&;
  Message with_generated_id_if_missing() &&;
  Message with_content(MessageContentBlock block) &&;
  Message with_text(std::string_view text) &&;
  Message with_image(std::string data, std::string mime_type) &&;
  Message with_thinking(std::string thinking, std::string signature) &&;
  Message with_redacted_thinking(std::string data) &&;
  Message with_tool_request(std::string id, ToolCall call) &&;
  Message with_tool_request_with_metadata(std::string id, ToolCall call, std::optional<Json> metadata,
                                          std::optional<Json> meta) &&;
  Message with_tool_response(std::string id, ToolResult result) &&;
  Message with_system_notification(SystemNotificationType type, std::string msg) &&;
  Message with_system_notification_with_data(std::string msg, Json data) &&;
  Message with_error(std::string message) &&;
  Message with_metadata(MessageMetadata metadata) &&;
  Message with_inference(InferenceMetadata inference) &&;
  Message with_inference_if_assistant(InferenceMetadata inference) &&;
  void add_tool_response_with_metadata(std::string id, ToolResult result, std::optional<Json> metadata);

  bool is_tool_call() const;
  bool is_tool_response() const;
  std::set<std::string> get_tool_request_ids() const;
  std::set<std::string> get_tool_response_ids() const;
  std::optional<MessageErrorKind> error_kind() const;
  // The text of the message's error block, if it has one.
  std::optional<std::string> error_message() const;
  std::string as_concat_text() const;
  Message user_visible_content() const;
  Message agent_visible_content() const;
  // Every field with its value, for diagnostics.
  std::string debug_string() const;
};

// Same audience: neither has an audience list, or both lists are equal.
bool same_audience(const std::optional<mcp::Annotations>& a, const std::optional<mcp::Annotations>& b);
bool visible_to(const std::optional<mcp::Annotations>& annotations, Role role);

// Renders an MCP embedded resource as text.
std::string extract_text_from_resource(const mcp::ResourceContents& resource);

// Record codec. A message's "content" is always read through
// `deserialize_sanitized_content`.
Json to_json(const Message&);
Json to_json(const MessageMetadata&);
Json to_json(const InferenceMetadata&);
Json to_json(const MessageContentBlock&);
Json to_json(const ActionRequiredData&);
Json to_json(const ToolChainSummary&);
Result<Message> from_json(Json&, Tag<Message>);
Result<MessageMetadata> from_json(Json&, Tag<MessageMetadata>);
Result<InferenceMetadata> from_json(Json&, Tag<InferenceMetadata>);
Result<MessageContentBlock> from_json(Json&, Tag<MessageContentBlock>);
Result<std::vector<MessageContentBlock>> deserialize_sanitized_content(Json& value);

}  // namespace nuvex::conversation
