// Claude Code transcripts: one event object per line.

#include <algorithm>
#include <exception>
#include <span>
#include <thread>

#include "base/task_pool.hpp"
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
  if (content->is_array()) return d::join_element_texts(*content, build_tool_result);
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

namespace {

// What one run of consecutive lines yields. Runs are independent, so a long
// transcript is converted in several at once and they are merged in file
// order.
struct Run {
  std::optional<std::string> dir;  // of the run's first entry with a string "cwd"
  std::optional<std::string> id;
  std::optional<std::string> title;
  bool any_entry = false;
  d::TimeSpan times;
  std::optional<std::string> first_user_text;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  d::ConversationWriter conversation;
};

// One entry at a time: each is converted and dropped before the next is
// parsed, which keeps a long transcript's work in a small, warm heap.
void convert_lines(std::span<const std::string_view> lines, std::size_t bytes, Run& run) {
  // The pretty session JSON runs to about twice the transcript; unused room
  // is never touched.
  run.conversation.reserve(2 * bytes);
  for (auto line : lines) {
    if (d::is_blank(line)) continue;
    auto parsed = base::parse_json(line);
    if (!parsed) continue;
    run.any_entry = true;
    Json& entry = *parsed;
    if (!run.dir) {
      if (const std::string* cwd = d::string_at(entry, "cwd")) run.dir = *cwd;
    }
    if (!run.id) {
      if (const std::string* sid = d::string_at(entry, "sessionId")) run.id = *sid;
    }
    const std::string* type = d::string_at(entry, "type");
    if (!run.title) {
      const std::string* t = d::string_at(entry, "aiTitle");
      if (t && type && *type == "ai-title") run.title = *t;
    }

    const auto time = d::entry_time(entry);
    run.times.note(time);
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
      if (!run.first_user_text) run.first_user_text = first_text(message);
      run.conversation.add(message);
    } else if (*type == "assistant") {
      if (!content || !content->is_array()) continue;
      Message message = d::new_message(Role::Assistant, d::message_time(time));
      for (auto& item : *content) add_assistant_item(message, item);
      if (message.content.empty()) continue;
      run.conversation.add(message);
      const Json* usage = d::member(*message_json, "usage");
      if (usage && usage->is_object()) {
        const auto creation = d::read_count(*usage, "cache_creation_input_tokens");
        const auto read = d::read_count(*usage, "cache_read_input_tokens");
        run.input = d::add_wrapping(
            run.input, d::add_wrapping(d::add_wrapping(creation, read), d::read_count(*usage, "input_tokens")));
        run.output = d::add_wrapping(run.output, d::read_count(*usage, "output_tokens"));
        run.cache_read = d::add_wrapping(run.cache_read, read);
        run.cache_write = d::add_wrapping(run.cache_write, creation);
      }
    }
  }
}

// Below this a transcript is converted on the calling thread alone.
constexpr std::size_t kRunBytes = 4u << 20;
constexpr std::size_t kMaxRuns = 8;

std::vector<Run> convert_runs(std::string_view text) {
  const auto lines = d::split_lines(text);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::clamp<std::size_t>(text.size() / kRunBytes, 1, std::min(kMaxRuns, cores));
  std::vector<Run> runs(count);
  if (count == 1) {
    convert_lines(lines, text.size(), runs.front());
    return runs;
  }
  // Runs of about equal size in bytes, cut between lines.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < lines.size() && starts.size() < count; ++i) {
    const auto offset = static_cast<std::size_t>(lines[i].data() - text.data());
    if (offset >= starts.size() * text.size() / count) starts.push_back(i);
  }
  starts.push_back(lines.size());
  std::vector<base::JoinHandle<std::exception_ptr>> tasks;
  for (std::size_t r = 1; r + 1 < starts.size(); ++r) {
    const std::span<const std::string_view> slice(lines.data() + starts[r], starts[r + 1] - starts[r]);
    tasks.push_back(base::spawn([slice, bytes = text.size() / count, &run = runs[r]]() -> std::exception_ptr {
      try {
        convert_lines(slice, bytes, run);
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    }));
  }
  std::exception_ptr failure;
  try {
    convert_lines(std::span<const std::string_view>(lines.data(), starts[1]), text.size() / count, runs.front());
  } catch (...) {
    failure = std::current_exception();
  }
  // Every task refers to `runs`, so all are waited for before anything leaves.
  for (auto& task : tasks) {
    if (auto e = task.join(); e && !failure) failure = e;
  }
  if (failure) std::rethrow_exception(failure);
  runs.resize(starts.size() - 1);
  return runs;
}

}  // namespace

base::Result<std::string> convert(std::string_view text) {
  auto runs = convert_runs(text);
  const Run* dir = nullptr;
  const Run* id = nullptr;
  const Run* title = nullptr;
  const Run* first_user_text = nullptr;
  bool any_entry = false;
  d::TimeSpan times;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::vector<d::ConversationWriter> conversation;
  conversation.reserve(runs.size());
  for (auto& run : runs) {
    if (!dir && run.dir) dir = &run;
    if (!id && run.id) id = &run;
    if (!title && run.title) title = &run;
    if (!first_user_text && run.first_user_text) first_user_text = &run;
    any_entry = any_entry || run.any_entry;
    times.note(run.times.first);
    times.note(run.times.last);
    input = d::add_wrapping(input, run.input);
    output = d::add_wrapping(output, run.output);
    cache_read = d::add_wrapping(cache_read, run.cache_read);
    cache_write = d::add_wrapping(cache_write, run.cache_write);
    conversation.push_back(std::move(run.conversation));
  }
  if (!any_entry) return base::fail("Claude Code import: no parseable JSON lines");

  ImportedSession session;
  session.id = id ? *id->id : "imported";
  if (title) {
    session.name = *title->title;
  } else if (first_user_text) {
    session.name = summarize_first_line(*first_user_text->first_user_text);
  } else {
    session.name = "Imported Claude Code session " + session.id;
  }
  session.working_dir = d::working_dir_or_current(dir ? *dir->dir : std::string());
  std::tie(session.created_at, session.updated_at) = times.bounds();
  session.usage.input_tokens = d::low_32_bits(input);
  session.usage.output_tokens = d::low_32_bits(output);
  session.usage.total_tokens = d::saturating_add(*session.usage.input_tokens, *session.usage.output_tokens);
  if (cache_read > 0) session.usage.cache_read_input_tokens = d::low_32_bits(cache_read);
  if (cache_write > 0) session.usage.cache_write_input_tokens = d::low_32_bits(cache_write);
  return d::ConversationWriter::finish(std::move(session), conversation);
}

}  // namespace nuvex::session::import_formats::claude_code
