// pi session files: a session header line, then one entry per line.

#include <limits>

#include "core/session/import_formats.hpp"
#include "core/session/import_transcript.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::session::import_formats::pi {

namespace {

using conversation::Message;
using conversation::Role;
using conversation::sanitize_unicode_tags;
namespace d = detail;

std::string result_text(const Json& message) {
  const Json* content = d::member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return d::join_element_texts(*content, build_tool_result);
  return d::compact_or_empty(*content);
}

void apply_user_content(Message& message, const Json& content) {
  if (content.is_string()) {
    message = std::move(message).with_text(content.get_ref<const std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (const auto& item : content) {
    const std::string* type = d::string_at(item, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* text = d::string_at(item, "text")) message = std::move(message).with_text(*text);
    } else if (*type == "image") {
      const std::string* data = d::string_at(item, "data");
      const std::string* mime = d::string_at(item, "mimeType");
      if (data && mime) message = std::move(message).with_image(*data, *mime);
    }
  }
}

std::optional<std::string> first_text(const Message& message) {
  for (const auto& block : message.content) {
    if (const auto* text = block.as<mcp::TextContent>()) return text->text;
  }
  return std::nullopt;
}

std::optional<std::int64_t> exit_code(const Json& message) {
  const Json* v = d::member(message, "exitCode");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Json sanitize_json_strings(const Json& value) {
  if (value.is_string()) return sanitize_unicode_tags(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sanitize_json_strings(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[sanitize_unicode_tags(key)] = sanitize_json_strings(item);
    return out;
  }
  return value;
}

std::optional<std::string> build_tool_result(const Json& element) {
  const std::string* type = d::string_at(element, "type");
  if (type && *type == "text") {
    const std::string* text = d::string_at(element, "text");
    if (!text) return std::nullopt;
    return *text;
  }
  return d::compact_or_empty(element);
}

void apply_assistant_content(Message& message, const Json& content) {
  if (!content.is_array()) return;
  for (const auto& item : content) {
    const std::string* type = d::string_at(item, "type");
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = d::string_at(item, "text");
      if (text && !text->empty()) message = std::move(message).with_text(*text);
    } else if (*type == "thinking") {
      const std::string* thinking = d::string_at(item, "thinking");
      if (thinking && !thinking->empty()) {
        message = std::move(message).with_thinking(sanitize_unicode_tags(*thinking), std::string());
      }
    } else if (*type == "toolCall") {
      const std::string* id = d::string_at(item, "id");
      const std::string* name = d::string_at(item, "name");
      const Json* arguments = d::member(item, "arguments");
      Json cleaned = Json::object();
      if (arguments && arguments->is_object()) {
        for (const auto& [key, value] : arguments->items()) {
          cleaned[sanitize_unicode_tags(key)] = sanitize_json_strings(value);
        }
      }
      mcp::CallToolRequestParams call;
      call.name = sanitize_unicode_tags(name ? *name : std::string("unknown_tool"));
      call.arguments = std::move(cleaned);
      message = std::move(message).with_tool_request(sanitize_unicode_tags(id ? *id : std::string()), std::move(call));
    }
  }
}

base::Result<std::string> convert(std::string_view text) {
  const auto lines = d::split_lines(text);
  std::size_t header_index = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!d::is_blank(lines[i])) {
      header_index = i;
      break;
    }
  }
  if (header_index == lines.size()) return base::fail("Pi import: empty file");
  auto header = base::parse_json(lines[header_index]);
  if (!header) return base::fail("Pi import: header is not valid JSON: " + header.error().message());
  const std::string* header_type = d::string_at(*header, "type");
  if (!header_type || *header_type != "session") return base::fail("Pi import: missing session header");
  const std::string* cwd = d::string_at(*header, "cwd");
  const std::string* header_id = d::string_at(*header, "id");
  const std::string id = header_id ? *header_id : std::string("imported");

  d::TimeSpan times;
  times.note(*header);
  const auto entries = d::read_entries(std::span(lines).subspan(header_index + 1));

  std::vector<Message> messages;
  std::optional<std::string> first_user_text;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  double cost = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Json& entry = entries[index];
    times.note(entry);
    const std::string* type = d::string_at(entry, "type");
    const Json* message_json = d::member(entry, "message");
    if (!type || *type != "message" || !message_json) continue;
    const std::string* role_ptr = d::string_at(*message_json, "role");
    const std::string role = role_ptr ? *role_ptr : std::string();
    const std::int64_t created = d::message_time(entry);

    if (const Json* usage = d::member(*message_json, "usage"); usage && usage->is_object()) {
      const auto read = d::read_count(*usage, "cacheRead");
      const auto write = d::read_count(*usage, "cacheWrite");
      input = d::add_wrapping(input, d::add_wrapping(d::add_wrapping(d::read_count(*usage, "input"), read), write));
      output = d::add_wrapping(output, d::read_count(*usage, "output"));
      cache_read = d::add_wrapping(cache_read, read);
      cache_write = d::add_wrapping(cache_write, write);
      if (const Json* cost_json = d::member(*usage, "cost")) {
        const Json* total = d::member(*cost_json, "total");
        if (total && total->is_number()) cost += total->get<double>();
      }
    }

    const Json* content = d::member(*message_json, "content");
    if (role == "user") {
      Message message = d::new_message(Role::User, created);
      if (content) apply_user_content(message, *content);
      if (message.content.empty()) continue;
      if (!first_user_text) first_user_text = first_text(message);
      messages.push_back(std::move(message));
    } else if (role == "assistant") {
      Message message = d::new_message(Role::Assistant, created);
      if (content && content->is_string()) {
        message = std::move(message).with_text(content->get_ref<const std::string&>());
      } else if (content) {
        apply_assistant_content(message, *content);
      }
      if (message.content.empty()) continue;
      messages.push_back(std::move(message));
    } else if (role == "toolResult") {
      const std::string* call_id = d::string_at(*message_json, "toolCallId");
      const Json* is_error = d::member(*message_json, "isError");
      const bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
      messages.push_back(
          d::new_message(Role::User, created)
              .with_tool_response(sanitize_unicode_tags(call_id ? *call_id : std::string()),
                                  d::tool_result(sanitize_unicode_tags(result_text(*message_json)), error)));
    } else if (role == "bashExecution") {
      const std::string* command = d::string_at(*message_json, "command");
      const std::string* out = d::string_at(*message_json, "output");
      const auto code = exit_code(*message_json);
      const std::string call_id = "pi_bash_" + std::to_string(index);
      mcp::CallToolRequestParams call;
      call.name = "bash";
      call.arguments = Json::object({{"command", sanitize_unicode_tags(command ? *command : std::string())}});
      messages.push_back(d::new_message(Role::Assistant, created).with_tool_request(call_id, std::move(call)));
      std::string result = out ? *out : std::string();
      if (code && *code != 0) result = "exit " + std::to_string(*code) + "\n" + result;
      messages.push_back(d::new_message(Role::User, created)
                             .with_tool_response(call_id, d::tool_result(sanitize_unicode_tags(result), false)));
    } else if (const std::string* summary = d::string_at(*message_json, "summary")) {
      messages.push_back(d::new_message(Role::Assistant, created).with_text("[" + role + "] " + *summary));
    }
  }

  ImportedSession session;
  session.id = id;
  session.name = first_user_text ? summarize_first_line(*first_user_text) : "Imported pi session " + id;
  session.working_dir = d::working_dir_or_current(cwd ? *cwd : std::string());
  std::tie(session.created_at, session.updated_at) = times.bounds();
  session.messages = std::move(messages);
  session.usage.input_tokens = d::low_32_bits(input);
  session.usage.output_tokens = d::low_32_bits(output);
  session.usage.total_tokens = d::saturating_add(*session.usage.input_tokens, *session.usage.output_tokens);
  if (cache_read > 0) session.usage.cache_read_input_tokens = d::low_32_bits(cache_read);
  if (cache_write > 0) session.usage.cache_write_input_tokens = d::low_32_bits(cache_write);
  if (cost > 0) session.accumulated_cost = cost;
  return d::finish(std::move(session));
}

}  // namespace nuvex::session::import_formats::pi
