#include "providers/gemini_cli_format.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "providers/cli_common.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers::gemini_cli {

namespace {

using conversation::Message;
using conversation::NuvexMode;

// One message as the program would have seen it: its prefix, then its text,
// tool requests and tool results, one to a line.
std::string render(const Message& message) {
  std::string out = message.role == conversation::Role::User ? "Human: " : "Assistant: ";
  bool first = true;
  auto part = [&](std::string_view text) {
    if (!first) out += '\n';
    out += text;
    first = false;
  };
  for (const auto& block : message.content) {
    if (const auto* text = block.as<mcp::TextContent>()) {
      part(text->text);
    } else if (const auto* request = block.as<conversation::ToolRequest>()) {
      if (request->tool_call) part("[tool_use: " + request->tool_call->name + " id=" + request->id + "]");
    } else if (const auto* response = block.as<conversation::ToolResponse>()) {
      if (!response->tool_result) continue;
      std::string result = "[tool_result id=" + response->id + "] ";
      bool first_item = true;
      for (const auto& item : response->tool_result->content) {
        const auto* item_text = std::get_if<mcp::TextContent>(&item);
        if (!item_text) continue;
        if (!first_item) result += '\n';
        result += item_text->text;
        first_item = false;
      }
      part(result);
    }
  }
  return first ? std::string() : out;
}

// What came before the newest user message, for a program session that
// never saw it; empty when nothing did.
std::string history_memo(const std::vector<Message>& earlier) {
  std::string rendered;
  for (const auto& message : earlier) {
    if (!message.metadata.agent_visible) continue;
    std::string text = render(message);
    if (text.empty()) continue;
    if (!rendered.empty()) rendered += '\n';
    rendered += text;
  }
  if (rendered.empty()) return rendered;
  return "Conversation so far:\n" + rendered + "\n\n";
}

}  // namespace

std::string build_prompt(std::string_view system, const std::vector<Message>& messages, bool resuming) {
  std::size_t newest = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == conversation::Role::User) {
      newest = i;
      break;
    }
  }
  std::string text = newest < messages.size() ? messages[newest].as_concat_text() : std::string();
  if (resuming) return text;

  std::string prompt;
  const std::string filtered = filter_extensions_from_system_prompt(system);
  if (!filtered.empty()) prompt = filtered + "\n\n";
  if (newest < messages.size()) {
    const std::vector<Message> earlier(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(newest));
    prompt += history_memo(earlier);
  }
  prompt += text;
  return prompt;
}

std::vector<std::string> mode_flags(NuvexMode mode) {
  if (mode == NuvexMode::Auto) return {"--yolo"};
  return {};
}

std::vector<std::string> build_args(std::string_view model_name, const std::optional<std::string>& session_id,
                                    NuvexMode mode) {
  std::vector<std::string> args{"-m", std::string(model_name)};
  if (session_id) {
    args.emplace_back("-r");
    args.push_back(*session_id);
  }
  args.emplace_back("--output-format");
  args.emplace_back("stream-json");
  for (auto& flag : mode_flags(mode)) args.push_back(std::move(flag));
  return args;
}

Event read_line(std::string_view line) {
  Event event;
  const std::string_view trimmed = base::trim_white_space(line);
  if (trimmed.empty()) return event;
  auto parsed = base::parse_json(trimmed);
  if (!parsed) {
    base::log::warn("Non-JSON line in stream-json output", {{"line", trimmed}});
    return event;
  }
  if (!parsed->is_object()) return event;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return event;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "init") {
    auto id = parsed->find("session_id");
    if (id != parsed->end() && id->is_string()) {
      event.kind = Event::Kind::Init;
      event.text = id->get<std::string>();
    }
  } else if (name == "message") {
    auto role = parsed->find("role");
    auto content = parsed->find("content");
    if (role != parsed->end() && *role == "assistant" && content != parsed->end() && content->is_string() &&
        !content->get_ref<const std::string&>().empty()) {
      event.kind = Event::Kind::Text;
      event.text = content->get<std::string>();
    }
  } else if (name == "result") {
    event.kind = Event::Kind::Result;
    if (auto stats = parsed->find("stats"); stats != parsed->end())
      event.usage = cli_common::extract_usage_tokens(*stats);
  } else if (name == "error") {
    event.kind = Event::Kind::Error;
    event.error = cli_common::error_from_event("Gemini CLI", *parsed);
  }
  return event;
}

}  // namespace nuvex::providers::gemini_cli
