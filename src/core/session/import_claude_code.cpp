// Claude Code transcripts: one event object per line.

#include "core/session/import_formats.hpp"
#include "core/session/import_transcript.hpp"

namespace nuvex::session::import_formats::claude_code {

namespace {

using conversation::Message;
using conversation::Role;
namespace d = detail;

std::string result_text(const Json& element) {
  const Json* content = d::member(element, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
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

void add_user_item(Message& message, const Json& item) {
  const std::string* type = d::string_at(item, "type");
  if (!type) return;
  if (*type == "text") {
    if (const std::string* text = d::string_at(item, "text")) message = std::move(message).with_text(*text);
  } else if (*type == "image") {
    const Json* source = d::member(item, "source");
    if (!source) return;
    const std::string* data = d::string_at(*source, "data");
    const std::string* mime = d::string_at(*source, "media_type");
    if (data && mime) message = std::move(message).with_image(*data, *mime);
  } else if (*type == "tool_result") {
    const std::string* id = d::string_at(item, "tool_use_id");
    const Json* is_error = d::member(item, "is_error");
    const bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
    message = std::move(message).with_tool_response(id ? *id : std::string(), d::tool_result(result_text(item), error));
  }
}

void add_assistant_item(Message& message, const Json& item) {
  const std::string* type = d::string_at(item, "type");
  if (!type) return;
  if (*type == "text") {
    const std::string* text = d::string_at(item, "text");
    if (text && !text->empty()) message = std::move(message).with_text(*text);
  } else if (*type == "thinking") {
    const std::string* thinking = d::string_at(item, "thinking");
    const std::string* signature = d::string_at(item, "signature");
    if (thinking && !thinking->empty()) {
      message = std::move(message).with_thinking(*thinking, signature ? *signature : std::string());
    }
  } else if (*type == "tool_use") {
    const std::string* id = d::string_at(item, "id");
    const std::string* name = d::string_at(item, "name");
    const Json* input = d::member(item, "input");
    mcp::CallToolRequestParams call;
    call.name = name ? *name : "unknown_tool";
    call.arguments = input && input->is_object() ? *input : Json::object();
    message = std::move(message).with_tool_request(id ? *id : std::string(), std::move(call));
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
  const auto lines = d::split_lines(text);
  const auto entries = d::read_entries(lines);
  if (entries.empty()) return base::fail("Claude Code import: no parseable JSON lines");

  std::string dir;
  std::optional<std::string> id;
  std::optional<std::string> title;
  bool have_dir = false;
  for (const auto& entry : entries) {
    if (!have_dir) {
      if (const std::string* cwd = d::string_at(entry, "cwd")) {
        dir = *cwd;
        have_dir = true;
      }
    }
    if (!id) {
      if (const std::string* sid = d::string_at(entry, "sessionId")) id = *sid;
    }
    if (!title) {
      const std::string* t = d::string_at(entry, "aiTitle");
      const std::string* type = d::string_at(entry, "type");
      if (t && type && *type == "ai-title") title = *t;
    }
  }

  d::TimeSpan times;
  std::vector<Message> messages;
  std::optional<std::string> first_user_text;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  for (const auto& entry : entries) {
    times.note(entry);
    const std::string* type = d::string_at(entry, "type");
    if (!type) continue;
    const Json* message_json = d::member(entry, "message");
    if (*type == "user") {
      const Json* content = message_json ? d::member(*message_json, "content") : nullptr;
      if (!content) continue;
      Message message = d::new_message(Role::User, d::message_time(entry));
      if (content->is_string()) {
        message = std::move(message).with_text(content->get_ref<const std::string&>());
      } else if (content->is_array()) {
        for (const auto& item : *content) add_user_item(message, item);
      }
      if (message.content.empty()) continue;
      if (!first_user_text) first_user_text = first_text(message);
      messages.push_back(std::move(message));
    } else if (*type == "assistant") {
      const Json* content = message_json ? d::member(*message_json, "content") : nullptr;
      if (!content || !content->is_array()) continue;
      Message message = d::new_message(Role::Assistant, d::message_time(entry));
      for (const auto& item : *content) add_assistant_item(message, item);
      if (message.content.empty()) continue;
      messages.push_back(std::move(message));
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
  session.messages = std::move(messages);
  session.usage.input_tokens = d::low_32_bits(input);
  session.usage.output_tokens = d::low_32_bits(output);
  session.usage.total_tokens = d::saturating_add(*session.usage.input_tokens, *session.usage.output_tokens);
  if (cache_read > 0) session.usage.cache_read_input_tokens = d::low_32_bits(cache_read);
  if (cache_write > 0) session.usage.cache_write_input_tokens = d::low_32_bits(cache_write);
  return d::finish(std::move(session));
}

}  // namespace nuvex::session::import_formats::claude_code
