// The JSON form of a message, the one form in which messages are stored and
// exchanged. Readers move texts and JSON members out of the parsed tree rather
// than copying them: a long session is mostly text, and reading it should cost
// little beyond parsing it.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::conversation {

namespace {

using Object = Json::object_t;
using base::find_member;
using base::take_optional_object;
using base::take_optional_string;
using base::take_optional_value;
using base::take_required_object;
using base::take_required_string;
using base::take_required_value;

constexpr std::string_view kBlockTypes[] = {"text",           "image",          "document",
                                            "toolRequest",    "toolResponse",   "toolConfirmationRequest",
                                            "actionRequired", "thinking",       "redactedThinking",
                                            "systemNotification", "error"};
constexpr std::string_view kActionTypes[] = {"toolConfirmation", "elicitation", "elicitationResponse",
                                             "toolConfirmationResponse"};
constexpr std::string_view kElicitationActions[] = {"accept", "decline", "cancel"};
constexpr std::string_view kNotificationTypes[] = {"thinkingMessage", "progressMessage", "inlineMessage",
                                                   "creditsExhausted"};
constexpr std::string_view kErrorKinds[] = {"authentication", "contextLengthExceeded", "creditsExhausted", "other"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::string_view (&names)[N], std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

template <std::size_t N>
std::unexpected<base::Error> unknown(std::string_view value, const std::string_view (&names)[N]) {
  return std::unexpected(base::unknown_variant(value, std::span<const std::string_view>(names, N)));
}

Json string_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// ---- action-required data ----

Result<ActionRequiredData> read_action(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum ActionRequiredData"));
  Json *tag = nullptr, *id = nullptr, *tool_name = nullptr, *arguments = nullptr, *prompt = nullptr,
       *message = nullptr, *requested_schema = nullptr, *user_data = nullptr, *action = nullptr,
       *permission = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "actionType") tag = &m;
    else if (k == "id") id = &m;
    else if (k == "toolName") tool_name = &m;
    else if (k == "arguments") arguments = &m;
    else if (k == "prompt") prompt = &m;
    else if (k == "message") message = &m;
    else if (k == "requested_schema") requested_schema = &m;
    else if (k == "user_data") user_data = &m;
    else if (k == "action") action = &m;
    else if (k == "permission") permission = &m;
  }
  if (!tag) return std::unexpected(base::missing_field("actionType"));
  if (!tag->is_string()) return std::unexpected(base::invalid_type(*tag, "variant identifier"));
  const auto kind = index_of(kActionTypes, tag->get_ref<const std::string&>());
  if (!kind) return unknown(tag->get_ref<const std::string&>(), kActionTypes);
  std::string id_text = NUVEX_TRY(take_required_string(id, "id"));
  switch (*kind) {
    case 0: {
      auto name = NUVEX_TRY(take_required_string(tool_name, "toolName"));
      ToolConfirmationAction a{std::move(id_text), std::move(name), {}, {}};
      a.arguments = NUVEX_TRY(take_required_object(arguments, "arguments"));
      a.prompt = NUVEX_TRY(take_optional_string(prompt));
      return a;
    }
    case 1: {
      auto text = NUVEX_TRY(take_required_string(message, "message"));
      ElicitationRequestAction a{std::move(id_text), std::move(text), {}};
      a.requested_schema = NUVEX_TRY(take_required_value(requested_schema, "requested_schema"));
      return a;
    }
    case 2: {
      auto data = NUVEX_TRY(take_required_value(user_data, "user_data"));
      ElicitationResponseAction a{std::move(id_text), std::move(data), ElicitationAction::Accept};
      if (action) {
        if (!action->is_string()) return std::unexpected(base::invalid_type(*action, "enum ElicitationAction"));
        const auto& s = action->get_ref<const std::string&>();
        const auto i = index_of(kElicitationActions, s);
        if (!i) return unknown(s, kElicitationActions);
        a.action = static_cast<ElicitationAction>(*i);
      }
      return a;
    }
    default: {
      if (!permission) return std::unexpected(base::missing_field("permission"));
      return ToolConfirmationResponseAction{std::move(id_text),
                                            NUVEX_TRY(from_json(*permission, Tag<Permission>{}))};
    }
  }
}

// ---- content blocks ----

Result<DocumentContent> read_document(Json& v) {
  Json *data = nullptr, *mime = nullptr, *name = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "data") data = &m;
    else if (k == "mimeType") mime = &m;
    else if (k == "name") name = &m;
  }
  DocumentContent d;
  d.data = NUVEX_TRY(take_required_string(data, "data"));
  d.mime_type = NUVEX_TRY(take_required_string(mime, "mimeType"));
  d.name = NUVEX_TRY(take_optional_string(name));
  return d;
}

Result<ToolRequest> read_tool_request(Json& v) {
  Json *id = nullptr, *call = nullptr, *metadata = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "id") id = &m;
    else if (k == "toolCall") call = &m;
    else if (k == "metadata") metadata = &m;
    else if (k == "_meta") meta = &m;
  }
  std::string id_text = NUVEX_TRY(take_required_string(id, "id"));
  if (!call) return std::unexpected(base::missing_field("toolCall"));
  auto tool_call = NUVEX_TRY(read_tool_call_envelope(*call));
  ToolRequest r{std::move(id_text), std::move(tool_call), {}, {}};
  r.metadata = NUVEX_TRY(take_optional_object(metadata));
  r.meta = take_optional_value(meta);
  return r;
}

Result<ToolResponse> read_tool_response(Json& v) {
  Json *id = nullptr, *result = nullptr, *metadata = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "id") id = &m;
    else if (k == "toolResult") result = &m;
    else if (k == "metadata") metadata = &m;
  }
  std::string id_text = NUVEX_TRY(take_required_string(id, "id"));
  if (!result) return std::unexpected(base::missing_field("toolResult"));
  ToolResponse r{std::move(id_text), NUVEX_TRY(read_tool_result_envelope(*result)), {}};
  r.metadata = NUVEX_TRY(take_optional_object(metadata));
  return r;
}

Result<ToolConfirmationRequest> read_confirmation_request(Json& v) {
  Json *id = nullptr, *tool_name = nullptr, *arguments = nullptr, *prompt = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "id") id = &m;
    else if (k == "toolName") tool_name = &m;
    else if (k == "arguments") arguments = &m;
    else if (k == "prompt") prompt = &m;
  }
  ToolConfirmationRequest r;
  r.id = NUVEX_TRY(take_required_string(id, "id"));
  r.tool_name = NUVEX_TRY(take_required_string(tool_name, "toolName"));
  r.arguments = NUVEX_TRY(take_required_object(arguments, "arguments"));
  r.prompt = NUVEX_TRY(take_optional_string(prompt));
  return r;
}

Result<ThinkingContent> read_thinking(Json& v) {
  Json *thinking = nullptr, *signature = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "thinking") thinking = &m;
    else if (k == "signature") signature = &m;
  }
  ThinkingContent t;
  t.thinking = NUVEX_TRY(take_required_string(thinking, "thinking"));
  t.signature = NUVEX_TRY(take_required_string(signature, "signature"));
  return t;
}

Result<SystemNotificationContent> read_notification(Json& v) {
  Json *type = nullptr, *msg = nullptr, *data = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "notificationType") type = &m;
    else if (k == "msg") msg = &m;
    else if (k == "data") data = &m;
  }
  if (!type) return std::unexpected(base::missing_field("notificationType"));
  if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "enum SystemNotificationType"));
  const auto i = index_of(kNotificationTypes, type->get_ref<const std::string&>());
  if (!i) return unknown(type->get_ref<const std::string&>(), kNotificationTypes);
  SystemNotificationContent n{static_cast<SystemNotificationType>(*i), NUVEX_TRY(take_required_string(msg, "msg")),
                              take_optional_value(data)};
  return n;
}

Result<ErrorContent> read_error(Json& v) {
  Json *kind = nullptr, *message = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "kind") kind = &m;
    else if (k == "message") message = &m;
  }
  if (!kind) return std::unexpected(base::missing_field("kind"));
  if (!kind->is_string()) return std::unexpected(base::invalid_type(*kind, "a string"));
  // Kinds this build does not know (newer writers add them) still read.
  const auto i = index_of(kErrorKinds, kind->get_ref<const std::string&>());
  ErrorContent e{i ? static_cast<MessageErrorKind>(*i) : MessageErrorKind::Other, {}};
  e.message = NUVEX_TRY(take_required_string(message, "message"));
  return e;
}

Result<MessageContentBlock> read_block_of_type(Json& v, std::string_view type) {
  const auto kind = index_of(kBlockTypes, type);
  if (!kind) return unknown(type, kBlockTypes);
  switch (*kind) {
    case 0: return MessageContentBlock(NUVEX_TRY(from_json(v, Tag<mcp::TextContent>{})));
    case 1: return MessageContentBlock(NUVEX_TRY(from_json(v, Tag<mcp::ImageContent>{})));
    case 2: return MessageContentBlock(NUVEX_TRY(read_document(v)));
    case 3: return MessageContentBlock(NUVEX_TRY(read_tool_request(v)));
    case 4: return MessageContentBlock(NUVEX_TRY(read_tool_response(v)));
    case 5: return MessageContentBlock(NUVEX_TRY(read_confirmation_request(v)));
    case 6: {
      Json* data = find_member(v, "data");
      if (!data) return std::unexpected(base::missing_field("data"));
      return MessageContentBlock(ActionRequired{NUVEX_TRY(read_action(*data))});
    }
    case 7: return MessageContentBlock(NUVEX_TRY(read_thinking(v)));
    case 8: {
      Json* data = find_member(v, "data");
      return MessageContentBlock(RedactedThinkingContent{NUVEX_TRY(take_required_string(data, "data"))});
    }
    case 9: return MessageContentBlock(NUVEX_TRY(read_notification(v)));
    default: return MessageContentBlock(NUVEX_TRY(read_error(v)));
  }
}

// The text of a block's "type", or nullptr when there is none to dispatch on.
const std::string* block_type(Json& v) {
  Json* type = v.is_object() ? find_member(v, "type") : nullptr;
  return type && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
}

std::unexpected<base::Error> content_error(const base::Error& e) {
  return base::fail(fmt::format("Failed to deserialize MessageContent: {}", e.full_message()));
}

void sanitize_text_block(std::string& text) {
  if (base::is_ascii(text)) return;
  std::string clean = sanitize_unicode_tags(text);
  if (clean == text) return;
  // Normalisation can lengthen a text; nothing was removed then.
  const std::size_t removed = text.size() > clean.size() ? text.size() - clean.size() : 0;
  const std::string count = std::to_string(removed);
  base::log::info("Unicode Tags sanitized during Message deserialization",
                  {{"original", text}, {"sanitized", clean}, {"removed_count", count}});
  text = std::move(clean);
}

// ---- writing ----

void write_payload(Json& out, const mcp::TextContent& c) { mcp::write_fields(out, c); }
void write_payload(Json& out, const mcp::ImageContent& c) { mcp::write_fields(out, c); }

void write_payload(Json& out, const DocumentContent& d) {
  out["data"] = d.data;
  out["mimeType"] = d.mime_type;
  if (d.name) out["name"] = *d.name;
}

void write_payload(Json& out, const ToolRequest& r) {
  out["id"] = r.id;
  out["toolCall"] = write_tool_envelope(r.tool_call);
  if (r.metadata) out["metadata"] = *r.metadata;
  if (r.meta) out["_meta"] = *r.meta;
}

void write_payload(Json& out, const ToolResponse& r) {
  out["id"] = r.id;
  out["toolResult"] = write_tool_envelope(r.tool_result);
  if (r.metadata) out["metadata"] = *r.metadata;
}

void write_payload(Json& out, const ToolConfirmationRequest& r) {
  out["id"] = r.id;
  out["toolName"] = r.tool_name;
  out["arguments"] = r.arguments;
  out["prompt"] = string_or_null(r.prompt);
}

void write_payload(Json& out, const ActionRequired& a) { out["data"] = to_json(a.data); }

void write_payload(Json& out, const ThinkingContent& t) {
  out["thinking"] = t.thinking;
  out["signature"] = t.signature;
}

void write_payload(Json& out, const RedactedThinkingContent& r) { out["data"] = r.data; }

void write_payload(Json& out, const SystemNotificationContent& n) {
  out["notificationType"] = kNotificationTypes[static_cast<std::size_t>(n.notification_type)];
  out["msg"] = n.msg;
  if (n.data) out["data"] = *n.data;
}

void write_payload(Json& out, const ErrorContent& e) {
  out["kind"] = kErrorKinds[static_cast<std::size_t>(e.kind)];
  out["message"] = e.message;
}

}  // namespace

Json to_json(const ToolChainSummary& s) {
  Json out = Json::object();
  out["summary"] = s.summary;
  out["count"] = s.count;
  return out;
}

Json to_json(const ActionRequiredData& data) {
  Json out = Json::object();
  out["actionType"] = kActionTypes[data.index()];
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        out["id"] = a.id;
        if constexpr (std::is_same_v<T, ToolConfirmationAction>) {
          out["toolName"] = a.tool_name;
          out["arguments"] = a.arguments;
          out["prompt"] = string_or_null(a.prompt);
        } else if constexpr (std::is_same_v<T, ElicitationRequestAction>) {
          out["message"] = a.message;
          out["requested_schema"] = a.requested_schema;
        } else if constexpr (std::is_same_v<T, ElicitationResponseAction>) {
          out["user_data"] = a.user_data;
          out["action"] = kElicitationActions[static_cast<std::size_t>(a.action)];
        } else {
          out["permission"] = to_json(a.permission);
        }
      },
      data);
  return out;
}

Json to_json(const MessageContentBlock& block) {
  Json out = Json::object();
  out["type"] = kBlockTypes[block.value.index()];
  std::visit([&](const auto& payload) { write_payload(out, payload); }, block.value);
  return out;
}

namespace {

namespace codec = base::codec;

// Each operation's notes are an object.
Result<std::map<std::string, Json>> operation_notes(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a map"));
  std::map<std::string, Json> ops;
  for (auto& [id, notes] : v.get_ref<Object&>()) {
    if (!notes.is_object()) return std::unexpected(base::invalid_type(notes, "a map"));
    ops.emplace(id, std::move(notes));
  }
  return ops;
}

constexpr auto kInferenceFields =
    codec::record<InferenceMetadata>("InferenceMetadata", codec::required("provider", &InferenceMetadata::provider),
                                     codec::required("requestedModel", &InferenceMetadata::requested_model),
                                     codec::optional("resolvedModel", &InferenceMetadata::resolved_model),
                                     codec::optional("providerSessionId", &InferenceMetadata::provider_session_id))
        .objects_only()
        .in_table_order();

// The flags are written only when set.
constexpr auto kMetadataFields =
    codec::record<MessageMetadata>(
        "MessageMetadata", codec::required("userVisible", &MessageMetadata::user_visible),
        codec::required("agentVisible", &MessageMetadata::agent_visible),
        codec::optional("inference", &MessageMetadata::inference),
        codec::omitted_when_empty("outputTokenLimitReached", &MessageMetadata::output_token_limit_reached),
        codec::omitted_when_empty("steer", &MessageMetadata::steer),
        codec::omitted_when_empty("turnContext", &MessageMetadata::turn_context),
        codec::optional("usage", &MessageMetadata::usage),
        codec::optional("operations", &MessageMetadata::operations).via(operation_notes))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const InferenceMetadata& i) { return codec::write(kInferenceFields, i); }

Json to_json(const MessageMetadata& m) { return codec::write(kMetadataFields, m); }

Json to_json(const Message& m) {
  Json out = Json::object();
  out["id"] = string_or_null(m.id);
  out["role"] = mcp::to_json(m.role);
  out["created"] = m.created;
  Json content = Json::array();
  auto& items = content.get_ref<Json::array_t&>();
  items.reserve(m.content.size());
  for (const auto& b : m.content) items.push_back(to_json(b));
  out["content"] = std::move(content);
  out["metadata"] = to_json(m.metadata);
  return out;
}

Result<MessageContentBlock> from_json(Json& v, Tag<MessageContentBlock>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum MessageContent"));
  Json* type = find_member(v, "type");
  if (!type) return std::unexpected(base::missing_field("type"));
  if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "variant identifier"));
  return read_block_of_type(v, type->get_ref<const std::string&>());
}

Result<std::vector<MessageContentBlock>> deserialize_sanitized_content(Json& value) {
  if (!value.is_array()) return std::unexpected(base::invalid_type(value, "a sequence"));
  auto& items = value.get_ref<Json::array_t&>();
  std::vector<MessageContentBlock> blocks;
  blocks.reserve(items.size());
  for (auto& item : items) {
    const std::string* type = block_type(item);
    if (!type) return content_error(from_json(item, Tag<MessageContentBlock>{}).error());
    // Older writers stored reasoning as an item of its own and marked
    // compactions inline.
    if (*type == "reasoning") {
      if (Json* text = find_member(item, "text"); text && text->is_string())
        blocks.push_back(MessageContentBlock(ThinkingContent{std::move(text->get_ref<std::string&>()), {}}));
      continue;
    }
    if (*type == "conversationCompacted") continue;
    auto block = read_block_of_type(item, *type);
    if (!block) return content_error(block.error());
    blocks.push_back(std::move(*block));
  }
  for (auto& block : blocks) {
    if (auto* text = block.as<mcp::TextContent>())
      sanitize_text_block(text->text);
    else if (auto* response = block.as<ToolResponse>())
      sanitize_tool_result_in_place(response->tool_result);
  }
  return blocks;
}

Result<InferenceMetadata> from_json(Json& v, Tag<InferenceMetadata>) { return codec::read(kInferenceFields, v); }

Result<MessageMetadata> from_json(Json& v, Tag<MessageMetadata>) { return codec::read(kMetadataFields, v); }

Result<Message> from_json(Json& v, Tag<Message>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Message"));
  Json *id = nullptr, *role = nullptr, *created = nullptr, *content = nullptr, *metadata = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "id") id = &m;
    else if (k == "role") role = &m;
    else if (k == "created") created = &m;
    else if (k == "content") content = &m;
    else if (k == "metadata") metadata = &m;
  }
  // Missing keys are reported before any content is read, so a truncated
  // record fails without the cost of reading its blocks.
  if (!role) return std::unexpected(base::missing_field("role"));
  if (!created) return std::unexpected(base::missing_field("created"));
  if (!content) return std::unexpected(base::missing_field("content"));
  if (!metadata) return std::unexpected(base::missing_field("metadata"));
  Message m;
  m.id = NUVEX_TRY(take_optional_string(id));
  m.role = NUVEX_TRY(from_json(*role, Tag<Role>{}));
  m.created = NUVEX_TRY(base::read_i64(*created));
  m.content = NUVEX_TRY(deserialize_sanitized_content(*content));
  m.metadata = NUVEX_TRY(from_json(*metadata, Tag<MessageMetadata>{}));
  return m;
}

}  // namespace nuvex::conversation
