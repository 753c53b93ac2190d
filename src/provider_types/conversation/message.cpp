#include "provider_types/conversation/message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::conversation {

namespace {

using base::Overloaded;

const std::optional<std::vector<Role>>& audience_of(const std::optional<mcp::Annotations>& annotations) {
  static const std::optional<std::vector<Role>> none;
  return annotations ? annotations->audience : none;
}

// The `_meta` member `key` of a tool request, when `_meta` is an object holding it.
const Json* meta_member(const std::optional<Json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  const auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

std::string display_action(const ActionRequiredData& data) {
  return std::visit(
      Overloaded{
          [](const ToolConfirmationAction& a) {
            return fmt::format("[ActionRequired: ToolConfirmation for {}]", a.tool_name);
          },
          [](const ElicitationRequestAction& a) {
            return fmt::format("[ActionRequired: Elicitation - {}]", a.message);
          },
          [](const ElicitationResponseAction& a) {
            return fmt::format("[ActionRequired: ElicitationResponse for {}]", a.id);
          },
          [](const ToolConfirmationResponseAction& a) {
            return fmt::format("[ActionRequired: ToolConfirmationResponse for {}]", a.id);
          },
      },
      data);
}

Message with_role(Role role) {
  Message m;
  m.role = role;
  m.created = base::unix_now_seconds();
  return m;
}

}  // namespace

std::string_view debug_name(MessageErrorKind kind) {
  switch (kind) {
    case MessageErrorKind::Authentication: return "Authentication";
    case MessageErrorKind::ContextLengthExceeded: return "ContextLengthExceeded";
    case MessageErrorKind::CreditsExhausted: return "CreditsExhausted";
    case MessageErrorKind::Other: break;
  }
  return "Other";
}

std::string_view debug_name(SystemNotificationType type) {
  switch (type) {
    case SystemNotificationType::ThinkingMessage: return "ThinkingMessage";
    case SystemNotificationType::ProgressMessage: return "ProgressMessage";
    case SystemNotificationType::InlineMessage: return "InlineMessage";
    case SystemNotificationType::CreditsExhausted: break;
  }
  return "CreditsExhausted";
}

bool same_audience(const std::optional<mcp::Annotations>& a, const std::optional<mcp::Annotations>& b) {
  return audience_of(a) == audience_of(b);
}

bool visible_to(const std::optional<mcp::Annotations>& annotations, Role role) {
  const auto& audience = audience_of(annotations);
  return !audience || std::ranges::find(*audience, role) != audience->end();
}

// ---- ToolNameParts and ToolRequest ----

ToolNameParts ToolNameParts::from(std::string_view name) {
  const auto sep = name.find("__");
  if (sep == std::string_view::npos) return {std::nullopt, name};
  return {name.substr(0, sep), name.substr(sep + 2)};
}

std::optional<ToolNameParts> ToolRequest::tool_name_parts() const {
  if (!tool_call) return std::nullopt;
  const std::string_view name = tool_call->name;
  auto parts = ToolNameParts::from(name);
  if (const Json* ext = meta_member(meta, "nuvex_extension"); ext && ext->is_string()) {
    const std::string_view extension = ext->get_ref<const std::string&>();
    parts.extension_name = extension;
    if (name.size() >= extension.size() + 2 && name.starts_with(extension) &&
        name.substr(extension.size(), 2) == "__")
      parts.tool_name = name.substr(extension.size() + 2);
  }
  return parts;
}

std::optional<std::string> ToolRequest::generated_title() const {
  const Json* title = meta_member(meta, "nuvex.toolSummary.title");
  if (!title || !title->is_string()) return std::nullopt;
  return title->get<std::string>();
}

std::optional<ToolChainSummary> ToolRequest::generated_chain_summary() const {
  const Json* chain = meta_member(meta, "nuvex.toolChain.summary");
  if (!chain || !chain->is_object()) return std::nullopt;
  const auto summary = chain->find("summary");
  const auto count = chain->find("count");
  if (summary == chain->end() || !summary->is_string() || count == chain->end()) return std::nullopt;
  std::uint64_t n = 0;
  if (count->is_number_unsigned()) {
    n = count->get<std::uint64_t>();
  } else if (count->is_number_integer() && count->get<std::int64_t>() > 0) {
    n = static_cast<std::uint64_t>(count->get<std::int64_t>());
  }
  if (n == 0) return std::nullopt;
  return ToolChainSummary{summary->get<std::string>(), n};
}

bool ToolRequest::was_executed_externally() const {
  const Json* flag = meta_member(meta, "nuvex.external_dispatch");
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::string ToolRequest::to_readable_string() const {
  if (!tool_call) return "Invalid tool call: " + tool_call.error().display();
  const auto& args = tool_call->arguments;
  return fmt::format("Tool: {}, Args: {}", tool_call->name, args ? base::to_pretty(*args) : "null");
}

// ---- MessageContentBlock ----

MessageContentBlock MessageContentBlock::text(std::string text) { return mcp::TextContent{std::move(text), {}, {}}; }

MessageContentBlock MessageContentBlock::thinking(std::string thinking, std::string signature) {
  return ThinkingContent{std::move(thinking), std::move(signature)};
}

MessageContentBlock MessageContentBlock::tool_request_with_provider_index(std::string id, ToolCall call,
                                                                         std::optional<Json> metadata,
                                                                         std::int32_t index) {
  Json meta = Json::object();
  meta["nuvex.toolCall.providerIndex"] = index;
  return ToolRequest{std::move(id), std::move(call), std::move(metadata), std::move(meta)};
}

MessageContentBlock MessageContentBlock::tool_response_with_metadata(std::string id, ToolResult result,
                                                                    std::optional<Json> metadata) {
  return ToolResponse{std::move(id), sanitize_tool_result(std::move(result)), std::move(metadata)};
}

std::optional<MessageContentBlock> MessageContentBlock::filter_for_audience(Role role) const {
  using R = std::optional<MessageContentBlock>;
  return std::visit(
      Overloaded{
          [&](const mcp::TextContent& t) -> R { return visible_to(t.annotations, role) ? R(*this) : std::nullopt; },
          [&](const mcp::ImageContent& i) -> R { return visible_to(i.annotations, role) ? R(*this) : std::nullopt; },
          [&](const ToolResponse& r) -> R {
            if (!r.tool_result) return *this;
            ToolResponse filtered = r;
            std::erase_if(filtered.tool_result->content,
                          [&](const mcp::Content& item) { return !visible_to(mcp::annotations_of(item), role); });
            return filtered;
          },
          [&](const ThinkingContent&) -> R { return role == Role::User ? std::nullopt : R(*this); },
          [&](const RedactedThinkingContent&) -> R { return role == Role::User ? std::nullopt : R(*this); },
          [&](const auto&) -> R { return *this; },
      },
      value);
}

std::optional<MessageContentBlock> MessageContentBlock::user_visible_content() const {
  if (as<mcp::TextContent>() || as<mcp::ImageContent>() || as<ToolResponse>())
    return filter_for_audience(Role::User);
  return *this;
}

std::optional<std::string> MessageContentBlock::as_tool_response_text() const {
  const auto* response = as<ToolResponse>();
  if (!response || !response->tool_result) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& item : response->tool_result->content) {
    const auto* t = std::get_if<mcp::TextContent>(&item);
    if (!t) continue;
    if (out) {
      *out += '\n';
      *out += t->text;
    } else {
      out = t->text;
    }
  }
  return out;
}

std::string MessageContentBlock::display_text() const {
  return std::visit(
      Overloaded{
          [](const mcp::TextContent& t) { return t.text; },
          [](const mcp::ImageContent& i) { return fmt::format("[Image: {}]", i.mime_type); },
          [](const DocumentContent& d) {
            return d.name ? fmt::format("[Document: {} ({})]", *d.name, d.mime_type)
                          : fmt::format("[Document: {}]", d.mime_type);
          },
          [](const ToolRequest& r) { return fmt::format("[ToolRequest: {}]", r.to_readable_string()); },
          [](const ToolResponse& r) {
            if (!r.tool_result) return fmt::format("[ToolResponse: Error: {}]", r.tool_result.error().display());
            return fmt::format("[ToolResponse: {} content item(s)]", r.tool_result->content.size());
          },
          [](const ToolConfirmationRequest& c) { return fmt::format("[ToolConfirmationRequest: {}]", c.tool_name); },
          [](const ActionRequired& a) { return display_action(a.data); },
          [](const ThinkingContent& t) { return fmt::format("[Thinking: {}]", t.thinking); },
          [](const RedactedThinkingContent&) { return std::string("[RedactedThinking]"); },
          [](const SystemNotificationContent& n) { return fmt::format("[SystemNotification: {}]", n.msg); },
          [](const ErrorContent& e) { return fmt::format("[Error: {}]", e.message); },
      },
      value);
}

// ---- MessageMetadata ----

MessageMetadata MessageMetadata::user_only() {
  MessageMetadata m;
  m.agent_visible = false;
  return m;
}

const Json* MessageMetadata::operation_note(std::string_view operation_id, std::string_view key) const {
  if (!operations) return nullptr;
  const auto op = operations->find(std::string(operation_id));
  if (op == operations->end() || !op->second.is_object()) return nullptr;
  const auto note = op->second.find(key);
  return note == op->second.end() ? nullptr : &*note;
}

void MessageMetadata::set_operation_note(std::string_view operation_id, std::string_view key, Json value) {
  if (!operations) operations.emplace();
  Json& notes = (*operations)[std::string(operation_id)];
  if (!notes.is_object()) notes = Json::object();
  notes[std::string(key)] = std::move(value);
}

// ---- Message ----

Message Message::user() { return with_role(Role::User); }
Message Message::assistant() { return with_role(Role::Assistant); }

std::string Message::generate_id() { return "msg_" + base::uuid_v4(); }

Message Message::with_id(std::string new_id) && {
  id = std::move(new_id);
  return std::move(*this);
}

Message Message::with_generated_id() && {
  id = generate_id();
  return std::move(*this);
}

Message Message::with_generated_id_if_missing() && {
  if (!id) id = generate_id();
  return std::move(*this);
}

Message Message::with_content(MessageContentBlock block) && {
  content.push_back(std::move(block));
  return std::move(*this);
}

Message Message::with_text(std::string_view text) && {
  content.push_back(MessageContentBlock::text(sanitize_unicode_tags(text)));
  return std::move(*this);
}

Message Message::with_image(std::string data, std::string mime_type) && {
  content.emplace_back(mcp::ImageContent{std::move(data), std::move(mime_type), {}, {}});
  return std::move(*this);
}

Message Message::with_thinking(std::string thinking, std::string signature) && {
  content.push_back(MessageContentBlock::thinking(std::move(thinking), std::move(signature)));
  return std::move(*this);
}

Message Message::with_redacted_thinking(std::string data) && {
  content.emplace_back(RedactedThinkingContent{std::move(data)});
  return std::move(*this);
}

Message Message::with_tool_request(std::string request_id, ToolCall call) && {
  content.emplace_back(ToolRequest{std::move(request_id), std::move(call), std::nullopt, std::nullopt});
  return std::move(*this);
}

Message Message::with_tool_request_with_metadata(std::string request_id, ToolCall call,
                                                 std::optional<Json> request_metadata,
                                                 std::optional<Json> meta) && {
  content.emplace_back(ToolRequest{std::move(request_id), std::move(call), std::move(request_metadata),
                                   std::move(meta)});
  return std::move(*this);
}

Message Message::with_tool_response(std::string request_id, ToolResult result) && {
  content.push_back(MessageContentBlock::tool_response_with_metadata(std::move(request_id), std::move(result),
                                                                     std::nullopt));
  return std::move(*this);
}

Message Message::with_system_notification(SystemNotificationType type, std::string msg) && {
  content.emplace_back(SystemNotificationContent{type, std::move(msg), std::nullopt});
  metadata = MessageMetadata::user_only();
  return std::move(*this);
}

Message Message::with_system_notification_with_data(std::string msg, Json data) && {
  content.emplace_back(SystemNotificationContent{SystemNotificationType::CreditsExhausted, std::move(msg),
                                                 std::move(data)});
  metadata = MessageMetadata::user_only();
  return std::move(*this);
}

Message Message::with_error(std::string message) && {
  content.emplace_back(ErrorContent{MessageErrorKind::Other, std::move(message)});
  metadata = MessageMetadata::user_only();
  return std::move(*this);
}

Message Message::with_metadata(MessageMetadata new_metadata) && {
  metadata = std::move(new_metadata);
  return std::move(*this);
}

Message Message::with_inference(InferenceMetadata inference) && {
  metadata.inference = std::move(inference);
  return std::move(*this);
}

Message Message::with_inference_if_assistant(InferenceMetadata inference) && {
  if (role == Role::Assistant && !metadata.inference) metadata.inference = std::move(inference);
  return std::move(*this);
}

void Message::add_tool_response_with_metadata(std::string request_id, ToolResult result,
                                               std::optional<Json> response_metadata) {
  content.push_back(MessageContentBlock::tool_response_with_metadata(std::move(request_id), std::move(result),
                                                                     std::move(response_metadata)));
}

bool Message::is_tool_call() const {
  return std::ranges::any_of(content, [](const auto& b) { return b.template as<ToolRequest>() != nullptr; });
}

bool Message::is_tool_response() const {
  return std::ranges::any_of(content, [](const auto& b) { return b.template as<ToolResponse>() != nullptr; });
}

std::set<std::string> Message::get_tool_request_ids() const {
  std::set<std::string> ids;
  for (const auto& b : content)
    if (const auto* r = b.as<ToolRequest>()) ids.insert(r->id);
  return ids;
}

std::set<std::string> Message::get_tool_response_ids() const {
  std::set<std::string> ids;
  for (const auto& b : content)
    if (const auto* r = b.as<ToolResponse>()) ids.insert(r->id);
  return ids;
}

std::optional<MessageErrorKind> Message::error_kind() const {
  for (const auto& b : content)
    if (const auto* e = b.as<ErrorContent>()) return e->kind;
  return std::nullopt;
}

std::optional<std::string> Message::error_message() const {
  for (const auto& b : content)
    if (const auto* e = b.as<ErrorContent>()) return e->message;
  return std::nullopt;
}

std::string Message::as_concat_text() const {
  std::string out;
  bool first = true;
  for (const auto& b : content) {
    const auto* t = b.as<mcp::TextContent>();
    if (!t) continue;
    if (!first) out += '\n';
    out += t->text;
    first = false;
  }
  return out;
}

Message Message::user_visible_content() const {
  Message out{id, role, created, {}, metadata};
  for (const auto& block : content) {
    auto kept = block.user_visible_content();
    if (!kept) continue;
    // A text split around a part hidden from the user reads as one text again.
    auto* text = kept->as<mcp::TextContent>();
    auto* previous = out.content.empty() ? nullptr : out.content.back().as<mcp::TextContent>();
    if (text && previous && same_audience(previous->annotations, text->annotations)) {
      previous->text += text->text;
      continue;
    }
    out.content.push_back(std::move(*kept));
  }
  return out;
}

Message Message::agent_visible_content() const {
  Message out{id, role, created, {}, metadata};
  out.content.reserve(content.size());
  for (const auto& block : content) {
    // A text the assistant may see is kept as it is, without the detour
    // through an optional copy.
    if (const auto* text = block.as<mcp::TextContent>()) {
      if (visible_to(text->annotations, Role::Assistant)) out.content.push_back(block);
    } else if (auto kept = block.filter_for_audience(Role::Assistant)) {
      out.content.push_back(std::move(*kept));
    }
  }
  return out;
}

std::string Message::debug_string() const {
  std::string blocks;
  for (const auto& b : content) {
    if (!blocks.empty()) blocks += ", ";
    blocks += base::to_compact(to_json(b));
  }
  return fmt::format("Message {{ id: {}, role: {}, created: {}, content: [{}], metadata: {} }}",
                     id ? base::to_compact(Json(*id)) : "None", role == Role::User ? "user" : "assistant", created,
                     blocks, base::to_compact(to_json(metadata)));
}

}  // namespace nuvex::conversation
