#pragma once

// What the terminal does with the server notifications that extensions send
// while a reply runs (progress, log messages, streamed shell output): a
// stream-json line, a spinner update, a line under the spinners, the
// thinking indicator's message, a printed line, or nothing. Every text that
// comes from a server is cleaned before it reaches the terminal.
//
// Threading: called from the reply loop only, one notification at a time;
// the spinners belong to that reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/session/output/mcp_spinners.hpp"
#include "core/tools/developer/shell_output_notification.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::cli {

using tools::developer::parse_shell_output_notification;
using tools::developer::ShellOutputNotificationChunk;
using tools::developer::ShellOutputNotificationParams;
using tools::developer::ShellOutputStream;

// The stream-json "notification" line: {"type": "notification",
// "extension_id": ..., then "log": {"message"} or "progress": {"progress",
// "total", "message"}}; an absent total or message is written as null.
struct LogNotification {
  std::string message;
  bool operator==(const LogNotification&) const = default;
};
struct ProgressNotification {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
  bool operator==(const ProgressNotification&) const = default;
};
struct NotificationEvent {
  std::string extension_id;
  std::variant<LogNotification, ProgressNotification> payload;
  bool operator==(const NotificationEvent&) const = default;
};
base::Json to_json(const NotificationEvent& event);
// One compact line on standard output; a line that cannot be serialized is
// not written.
void emit_notification_event(const NotificationEvent& event);

// Handles one notification of extension `extension_name`; kinds other than
// progress, logging messages and streamed shell output are ignored. Never
// fails: errors of the display are ignored.
void handle_mcp_notification(std::string_view extension_name, const mcp::ServerNotification& notification,
                             output::McpSpinners& spinners, bool stream_json, bool interactive, bool json, bool debug);

// The display text of a logging message's data, with the subagent that sent
// it and the kind of event it reports when the data names them.
struct LoggingNotificationText {
  std::string text;
  std::optional<std::string> subagent_id;
  std::optional<std::string> notification_type;
  bool operator==(const LoggingNotificationText&) const = default;
};
LoggingNotificationText format_logging_notification(const base::Json& data, bool debug);

struct ShellOutputLine {
  ShellOutputStream stream = ShellOutputStream::Stdout;
  std::string line;
  bool operator==(const ShellOutputLine&) const = default;
};
// The last `count` lines of the chunks, newest first, each cleaned of
// escapes and controls and cut to `width` characters.
std::vector<ShellOutputLine> latest_shell_output_lines(const std::vector<ShellOutputNotificationChunk>& chunks,
                                                       std::size_t width, std::size_t count);

// The streamed-shell-output branch of `handle_mcp_notification`: the last
// three lines under the spinners, only in an interactive text run on a
// terminal, and not for the final notification of a truncated stream.
void display_shell_output_notification(const mcp::ServerNotification& notification, output::McpSpinners& spinners,
                                       bool interactive, bool json, bool stream_json);

}  // namespace nuvex::cli
