// Claude Code transcripts: one event object per line.

#include "core/session/import_formats.hpp"
#include "core/session/import_transcript.hpp"

namespace nuvex::session::import_formats::claude_code {

namespace {

using conversation::Message;
using conversation::Role;
namespace d = detail;

// The entry is the converter's own and is dropped once converted, so its
// texts and tool inputs are moved into the message rather than copied.
std::string result_text(Json& element) {
  Json* content = d::member(element, "content");
  if (!content) return {};
  if (content->is_string()) return std::move(content->get_ref<std::string&>());
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : *content) {
      auto text = build_tool_result(item);
      if (!text) continue;
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
    return out;
  }
  return d::compact_or_empty(*content);
}

std::string take_string(std::string* value) { return value ? std::move(*value) : std::string(); }

void add_user_item(Message& message, Json& item) {
  const std::string* type = d::string_at(item, "type");
  if (!type) return;
  if (*type == "text") {
    if (const std::string* text = d::string_at(item, "text")) message = std::move(message).with_text(*text);
  } else if (*type == "image") {
    Json* source = d::member(item, "source");
    if (!source) return;
    std::string* data = d::string_at(*source, "data");
    std::string* mime = d::string_at(*source, "media_type");
    if (data && mime) message = std::move(message).with_image(std::move(*data), std::move(*mime));
  } else if (*type == "tool_result") {
    std::string id = take_string(d::string_at(item, "tool_use_id"));
    const Json* is_error = d::member(item, "is_error");
    const bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
    message = std::move(message).with_tool_response(std::move(id), d::tool_result(result_text(item), error));
  }
}

void add_assistant_item(Message& message, Json& item) {
  const std::string* type = d::string_at(item, "type");
  if (!type) return;
  if (*type == "text") {
    const std::string* text = d::string_at(item, "text");
    if (text && !text->empty()) message = std::move(message).with_text(*text);
  } else if (*type == "thinking") {
    std::string* thinking = d::string_at(item, "thinking");
    if (thinking && !thinking->empty()) {
      message = std::move(message).with_thinking(std::move(*thinking), take_string(d::string_at(item, "signature")));
    }
  } else if (*type == "tool_use") {
    std::string* name = d::string_at(item, "name");
    Json* input = d::member(item, "input");
    mcp::CallToolRequestParams call;
    call.name = name ? std::move(*name) : "unknown_tool";
    call.arguments = input && input->is_object() ? std::move(*input) : Json::object();
    message = std::move(message).with_tool_request(take_string(d::string_at(item, "id")), std::move(call));
  }
}

std::optional<std::string> first_text(const Message& message) {
  for (const auto& block : message.content) {
    if (const auto* text = block.as<mcp::TextContent>()) return text->text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> build_tool_result(const Json& element) {
  const std::string* type = d::string_at(element, "type");
  if (type && *type == "text") {
    const std::string* text = d::string_at(element, "text");
    if (!text) return std::nullopt;
    return *text;
  }
  if (type && *type == "tool_reference") {
    const std::string* name = d::string_at(element, "tool_name");
    if (!name) return std::nullopt;
    return "[tool_reference: " + *name + "]";
  }
  return d::compact_or_empty(element);
}

base::Result<std::string> convert(std::string_view text) {
  std::string dir;
  std::optional<std::string> id;
  std::optional<std::string> title;
  bool have_dir = false;
  bool any_entry = false;
  d::TimeSpan times;
  d::ConversationWriter conversation;
  std::optional<std::string> first_user_text;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  // The pretty session JSON runs to about twice the transcript; unused room
  // is never touched.
  conversation.reserve(2 * text.size());
  // One line at a time: each entry is converted and dropped before the next
  // is parsed, which keeps a long transcript's work in a small, warm heap.
  for (auto line : d::split_lines(text)) {
    if (d::is_blank(line)) continue;
    auto parsed = base::parse_json(line);
    if (!parsed) continue;
    any_entry = true;
    Json& entry = *parsed;
    if (!have_dir) {
      if (const std::string* cwd = d::string_at(entry, "cwd")) {
        dir = *cwd;
        have_dir = true;
      }
    }
    if (!id) {
      if (const std::string* sid = d::string_at(entry, "sessionId")) id = *sid;
    }
    const std::string* type = d::string_at(entry, "type");
    if (!title) {
      const std::string* t = d::string_at(entry, "aiTitle");
      if (t && type && *type == "ai-title") title = *t;
    }

    const auto time = d::entry_time(entry);
    times.note(time);
    if (!type) continue;
    Json* message_json = d::member(entry, "message");
    Json* content = message_json ? d::member(*message_json, "content") : nullptr;
    if (*type == "user") {
      if (!content) continue;
      Message message = d::new_message(Role::User, d::message_time(time));
      if (content->is_string()) {
        message = std::move(message).with_text(content->get_ref<const std::string&>());
      } else if (content->is_array()) {
        for (auto& item : *content) add_user_item(message, item);
      }
      if (message.content.empty()) continue;
      if (!first_user_text) first_user_text = first_text(message);
      conversation.add(message);
    } else if (*type == "assistant") {
      if (!content || !content->is_array()) continue;
      Message message = d::new_message(Role::Assistant, d::message_time(time));
      for (auto& item : *content) add_assistant_item(message, item);
      if (message.content.empty()) continue;
      conversation.add(message);
      const Json* usage = d::member(*message_json, "usage");
      if (usage && usage->is_object()) {
        const auto creation = d::read_count(*usage, "cache_creation_input_tokens");
        const auto read = d::read_count(*usage, "cache_read_input_tokens");
        input = d::add_wrapping(
            input, d::add_wrapping(d::add_wrapping(creation, read), d::read_count(*usage, "input_tokens")));
        output = d::add_wrapping(output, d::read_count(*usage, "output_tokens"));
        cache_read = d::add_wrapping(cache_read, read);
        cache_write = d::add_wrapping(cache_write, creation);
      }
    }
  }
  if (!any_entry) return base::fail("Claude Code import: no parseable JSON lines");

  ImportedSession session;
  session.id = id.value_or("imported");
  if (title) {
    session.name = *title;
  } else if (first_user_text) {
    session.name = summarize_first_line(*first_user_text);
  } else {
    session.name = "Imported Claude Code session " + session.id;
  }
  session.working_dir = d::working_dir_or_current(dir);
  std::tie(session.created_at, session.updated_at) = times.bounds();
  session.usage.input_tokens = d::low_32_bits(input);
  session.usage.output_tokens = d::low_32_bits(output);
  session.usage.total_tokens = d::saturating_add(*session.usage.input_tokens, *session.usage.output_tokens);
  if (cache_read > 0) session.usage.cache_read_input_tokens = d::low_32_bits(cache_read);
  if (cache_write > 0) session.usage.cache_write_input_tokens = d::low_32_bits(cache_write);
  return std::move(conversation).finish(std::move(session));
}

}  // namespace nuvex::session::import_formats::claude_code
