#include "cli/session/notifications.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/session/output/render_support.hpp"
#include "cli/session/output/task_execution_display.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/thinking.hpp"
#include "cli/session/output/tool_render.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using term::Style;

constexpr std::string_view kProgressMethod = "notifications/progress";
constexpr std::string_view kLoggingMethod = "notifications/message";
constexpr std::size_t kShellOutputLines = 3;
constexpr std::size_t kResponseSummaryChars = 100;
constexpr std::string_view kResponded = "Responded: ";

std::optional<float> min_priority() {
  auto value = config::Config::global().get_param<float>("NUVEX_CLI_MIN_PRIORITY");
  if (!value) return std::nullopt;
  return *value;
}

const std::string* string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> optional_string_member(const Json& object, std::string_view key) {
  if (const std::string* s = string_member(object, key)) return *s;
  return std::nullopt;
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string response_generated_text(const std::string& message, bool debug) {
  auto priority = min_priority();
  if (!priority || debug || !(*priority > 0.1F)) return "🤖 " + message;
  if (message.starts_with(kResponded)) {
    return "🤖 " + std::string(kResponded) +
           conversation::safe_truncate(std::string_view(message).substr(kResponded.size()), kResponseSummaryChars);
  }
  return "🤖 " + message;
}

std::string message_text(const std::string& message, const std::optional<std::string>& type, bool debug) {
  if (!type) return message;
  if (*type == "turn_progress" || *type == "message_processing") return "💭 " + message;
  if (*type == "tool_usage" || *type == "tool_error" || *type == "tool_completed") return "🔧 " + message;
  if (*type == "completed" || *type == "terminated" || *type == "subagent_created") return "🤖 " + message;
  if (*type == "response_generated") return response_generated_text(message, debug);
  return message;
}

void handle_progress(std::string_view extension_name, const Json& params, output::McpSpinners& spinners,
                     bool stream_json) {
  if (!params.is_object()) return;
  auto progress = number_member(params, "progress");
  auto token = params.find("progressToken");
  if (!progress || token == params.end() || !(token->is_string() || token->is_number())) return;
  auto total = number_member(params, "total");
  auto message = optional_string_member(params, "message");
  if (stream_json) {
    emit_notification_event({std::string(extension_name), ProgressNotification{*progress, total, message}});
    return;
  }
  std::string token_text = token->is_string() ? token->get<std::string>() : base::to_compact(*token);
  spinners.update(token_text, *progress, total, message);
}

// A subagent's tool call, shown as such; false when `data` is not one.
bool handle_subagent_tool_request(std::string_view extension_name, const Json& data, output::McpSpinners& spinners,
                                  bool stream_json, bool interactive, bool json, bool debug) {
  if (!data.is_object()) return false;
  const std::string* type = string_member(data, "type");
  const std::string* subagent_id = string_member(data, "subagent_id");
  auto call = data.find("tool_call");
  if (!type || *type != "subagent_tool_request" || !subagent_id || call == data.end() || !call->is_object())
    return false;
  if (json && !stream_json) return false;
  std::string tool_name = optional_string_member(*call, "name").value_or("unknown");
  auto arguments = call->find("arguments");
  const Json* args = arguments != call->end() && arguments->is_object() ? &*arguments : nullptr;
  if (interactive) spinners.hide();
  if (stream_json) {
    emit_notification_event({std::string(extension_name),
                             LogNotification{output::format_subagent_tool_call_message(*subagent_id, tool_name)}});
  } else {
    output::render_subagent_tool_call(*subagent_id, tool_name, args, debug);
  }
  return true;
}

void handle_logging(std::string_view extension_name, const Json& params, output::McpSpinners& spinners,
                    bool stream_json, bool interactive, bool json, bool debug) {
  if (!params.is_object()) return;
  auto found = params.find("data");
  const Json data = found == params.end() ? Json() : *found;
  if (handle_subagent_tool_request(extension_name, data, spinners, stream_json, interactive, json, debug)) return;

  auto [text, subagent_id, type] = format_logging_notification(data, debug);
  if (stream_json) {
    emit_notification_event({std::string(extension_name), LogNotification{std::move(text)}});
    return;
  }
  if (subagent_id) {
    if (interactive) {
      spinners.hide();
      if (!json) output::out_direct(Style{}.green().dim(), output::clean_terminal_text(text) + "\n");
    } else if (!json) {
      spinners.log(text);
    }
    return;
  }
  if (!type) {
    if (output::is_showing_thinking()) {
      output::set_thinking_message(text);
    } else {
      spinners.log(text);
    }
    return;
  }
  if (*type == "task_execution") {
    if (interactive) spinners.hide();
    if (json) return;
    std::string block;
    for (std::string_view line : output::text_lines(text))
      block += "    " + term::paint_for(term::Stream::Out, Style{}.dim(), output::sanitize_terminal_line(line)) + "\n";
    output::out_direct(block);
    return;
  }
  if (*type == "shell_output") {
    auto priority = min_priority();
    if (priority && *priority >= 0.1F) return;
    if (interactive) spinners.hide();
    if (!json) output::out_direct(Style{}.dim(), "    " + output::clean_terminal_text(text) + "\n");
  }
}

}  // namespace

Json to_json(const NotificationEvent& event) {
  Json out = Json::object();
  out["type"] = "notification";
  out["extension_id"] = event.extension_id;
  if (const auto* log = std::get_if<LogNotification>(&event.payload)) {
    out["log"] = Json{{"message", log->message}};
  } else {
    const auto& progress = std::get<ProgressNotification>(event.payload);
    Json body = Json::object();
    body["progress"] = progress.progress;
    body["total"] = progress.total ? Json(*progress.total) : Json();
    body["message"] = progress.message ? Json(*progress.message) : Json();
    out["progress"] = std::move(body);
  }
  return out;
}

void emit_notification_event(const NotificationEvent& event) {
  auto line = base::to_compact_strict(to_json(event));
  if (!line) return;
  term::write_direct(term::Stream::Out, *line + "\n");
}

void handle_mcp_notification(std::string_view extension_name, const mcp::ServerNotification& notification,
                             output::McpSpinners& spinners, bool stream_json, bool interactive, bool json, bool debug) {
  if (notification.method == kProgressMethod) {
    handle_progress(extension_name, notification.params, spinners, stream_json);
  } else if (notification.method == kLoggingMethod) {
    handle_logging(extension_name, notification.params, spinners, stream_json, interactive, json, debug);
  } else if (notification.method == tools::developer::kShellOutputMethod) {
    display_shell_output_notification(notification, spinners, interactive, json, stream_json);
  }
}

LoggingNotificationText format_logging_notification(const Json& data, bool debug) {
  if (data.is_string()) return {data.get<std::string>(), std::nullopt, std::nullopt};
  if (!data.is_object()) return {base::to_compact(data), std::nullopt, std::nullopt};
  auto type = optional_string_member(data, "type");
  if (const std::string* message = string_member(data, "message"))
    return {message_text(*message, type, debug), optional_string_member(data, "subagent_id"), type};
  if (const std::string* output = string_member(data, "output")) return {*output, std::nullopt, type};
  if (auto task = output::format_task_execution_notification(data)) {
    auto& [text, subagent_id, kind] = *task;
    return {std::move(text), std::move(subagent_id), std::move(kind)};
  }
  return {base::to_compact(data), std::nullopt, std::nullopt};
}

std::vector<ShellOutputLine> latest_shell_output_lines(const std::vector<ShellOutputNotificationChunk>& chunks,
                                                       std::size_t width, std::size_t count) {
  std::vector<ShellOutputLine> out;
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend() && out.size() < count; ++chunk) {
    auto lines = output::text_lines(chunk->output);
    for (auto line = lines.rbegin(); line != lines.rend() && out.size() < count; ++line)
      out.push_back({chunk->stream, conversation::safe_truncate(output::sanitize_terminal_line(*line), width)});
  }
  return out;
}

void display_shell_output_notification(const mcp::ServerNotification& notification, output::McpSpinners& spinners,
                                       bool interactive, bool json, bool stream_json) {
  auto params = parse_shell_output_notification(notification);
  if (!params || !interactive || json || stream_json || !output::stdout_is_terminal() || params->truncated) return;
  auto columns = output::stdout_terminal_width();
  std::size_t width = columns ? (*columns > 2 ? *columns - 2 : 0) : 120;
  auto lines = latest_shell_output_lines(params->chunks, width, kShellOutputLines);
  if (lines.empty()) return;
  std::reverse(lines.begin(), lines.end());
  std::vector<std::string> styled;
  styled.reserve(lines.size());
  for (const auto& [stream, line] : lines) {
    Style style = stream == ShellOutputStream::Stderr ? Style{}.dim().yellow() : Style{}.dim();
    // The spinner region drops the styling itself where colour is off.
    styled.push_back(term::paint(style, line));
  }
  spinners.log_shell_output(styled, kShellOutputLines);
}

}  // namespace nuvex::cli
