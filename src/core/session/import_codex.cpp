// Codex session rollouts: typed lines whose model output has the shape of
// Responses API output items.

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/import_transcript.hpp"
#include "provider_types/formats/openai_responses.hpp"

namespace nuvex::session::import_formats::codex {

namespace {

using conversation::Message;
using conversation::Role;
namespace d = detail;

constexpr std::string_view kContextMarkers[] = {"<environment_context>", "<app-context>", "<permissions instructions>",
                                                "# AGENTS.md"};

std::string user_text(const Json& payload) {
  const Json* content = d::member(payload, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *content) {
    const std::string* type = d::string_at(item, "type");
    if (!type || (*type != "text" && *type != "output_text" && *type != "input_text")) continue;
    const std::string* text = d::string_at(item, "text");
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

bool starts_with_marker(std::string_view text) {
  // No marker ends in white space, so trimming both ends tests the start.
  const std::string_view trimmed = base::trim_white_space(text);
  for (auto marker : kContextMarkers) {
    if (trimmed.starts_with(marker)) return true;
  }
  return false;
}

// The blocks the Responses API reader makes of one output item; nothing
// when the payload is no such item or yields nothing.
std::vector<conversation::MessageContentBlock> model_output(const Json& payload, const std::string& id,
                                                            std::int64_t created) {
  Json copy = payload;
  auto item = base::read_json_value<formats::ResponseOutputItem>(copy);
  if (!item) return {};
  formats::ResponsesApiResponse reply;
  reply.id = id;
  reply.object = "response";
  reply.status = "completed";
  reply.created_at = created;
  reply.output.push_back(std::move(*item));
  auto message = formats::responses_api_to_message(reply);
  if (!message) return {};
  return std::move(message->content);
}

}  // namespace

base::Result<std::string> convert(std::string_view text) {
  const auto lines = d::split_lines(text);
  const auto entries = d::read_entries(lines);
  if (entries.empty()) return base::fail("Codex import: no parseable JSON lines");

  std::string dir;
  std::string id = "imported";
  for (const auto& entry : entries) {
    const std::string* type = d::string_at(entry, "type");
    if (!type || *type != "session_meta") continue;
    if (const Json* payload = d::member(entry, "payload")) {
      if (const std::string* cwd = d::string_at(*payload, "cwd")) dir = *cwd;
      if (const std::string* sid = d::string_at(*payload, "id")) id = *sid;
    }
    break;
  }

  d::TimeSpan times;
  std::vector<Message> messages;
  std::optional<std::string> first_user_text;
  std::int64_t input = 0, cached = 0, output = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Json& entry = entries[index];
    times.note(entry);
    const std::string* type = d::string_at(entry, "type");
    if (!type) continue;
    const Json* payload = d::member(entry, "payload");
    if (*type == "response_item" && payload) {
      const std::string* payload_type_ptr = d::string_at(*payload, "type");
      const std::string payload_type = payload_type_ptr ? *payload_type_ptr : std::string();
      const std::int64_t created = d::message_time(entry);
      const std::string* role = d::string_at(*payload, "role");
      if (role && *role == "user") {
        std::string user = user_text(*payload);
        if (d::is_blank(user)) continue;
        if (!first_user_text && !starts_with_marker(user)) first_user_text = user;
        messages.push_back(d::new_message(Role::User, created).with_text(user));
        continue;
      }
      if (role && (*role == "system" || *role == "developer")) continue;

      auto blocks = model_output(*payload, id, created);
      if (!blocks.empty()) {
        Message message = d::new_message(Role::Assistant, created);
        message.content = std::move(blocks);
        messages.push_back(std::move(message));
        continue;
      }
      if (payload_type == "web_search_call") {
        Json arguments = Json::object();
        if (const Json* action = d::member(*payload, "action")) {
          const std::string* query = d::string_at(*action, "query");
          const std::string* url = d::string_at(*action, "url");
          if (query && !query->empty()) arguments["query"] = *query;
          if (url && !url->empty()) arguments["url"] = *url;
        }
        const std::string call_id = "codex_websearch_" + std::to_string(index);
        mcp::CallToolRequestParams call;
        call.name = "web_search";
        call.arguments = std::move(arguments);
        messages.push_back(d::new_message(Role::Assistant, created).with_tool_request(call_id, std::move(call)));
        const std::string* status = d::string_at(*payload, "status");
        messages.push_back(
            d::new_message(Role::User, created)
                .with_tool_response(call_id,
                                    d::tool_result("[web_search " + (status ? *status : "completed") + "]", false)));
      } else if (payload_type == "function_call_output") {
        const std::string* call_id = d::string_at(*payload, "call_id");
        const std::string* out = d::string_at(*payload, "output");
        messages.push_back(d::new_message(Role::User, created)
                               .with_tool_response(call_id ? *call_id : std::string(),
                                                   d::tool_result(out ? *out : std::string(), false)));
      }
    } else if (*type == "event_msg" && payload) {
      const Json* usage = d::member(*payload, "usage");
      if (usage && usage->is_object()) {
        input = d::add_wrapping(input, d::read_count(*usage, "input_tokens"));
        cached = d::add_wrapping(cached, d::read_count(*usage, "cached_input_tokens"));
        output = d::add_wrapping(output, d::read_count(*usage, "output_tokens"));
      }
    }
  }
  std::erase_if(messages, [](const Message& m) { return m.content.empty(); });

  ImportedSession session;
  session.id = id;
  session.name = first_user_text ? summarize_first_line(*first_user_text) : "Imported Codex session " + id;
  session.working_dir = d::working_dir_or_current(dir);
  std::tie(session.created_at, session.updated_at) = times.bounds();
  session.messages = std::move(messages);
  if (input > 0) session.usage.input_tokens = d::low_32_bits(input);
  if (output > 0) session.usage.output_tokens = d::low_32_bits(output);
  if (session.usage.input_tokens && session.usage.output_tokens) {
    session.usage.total_tokens = d::saturating_add(*session.usage.input_tokens, *session.usage.output_tokens);
  } else if (session.usage.input_tokens) {
    session.usage.total_tokens = session.usage.input_tokens;
  } else if (session.usage.output_tokens) {
    session.usage.total_tokens = session.usage.output_tokens;
  }
  if (cached > 0) session.usage.cache_read_input_tokens = d::low_32_bits(cached);
  return d::finish(std::move(session));
}

}  // namespace nuvex::session::import_formats::codex
