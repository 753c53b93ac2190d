#pragma once

// The two machine-readable forms of a reply besides the rendered text: one
// pretty-printed JSON document at the end ("json"), or one compact JSON
// object per line as events happen ("stream-json"). Keys keep the order
// written here; readers of the output may rely on it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/session/notifications.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli {

// The session's token and cost totals at the end of a reply; every figure
// absent when they could not be read.
struct UsageFigures {
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> cache_read_input_tokens;
  std::optional<std::int32_t> cache_write_input_tokens;
  std::optional<double> cost_usd;
  bool operator==(const UsageFigures&) const = default;

  static UsageFigures from(const std::optional<session::SessionUsageTotals>& totals);
};

// Best effort: a failing read gives figures that are all absent.
UsageFigures read_usage_figures(const session::SessionManager& sessions, std::string_view session_id);

// The json form's "metadata": "total_tokens" (null when unknown), the known
// counts and cost, then "status".
struct JsonMetadata {
  UsageFigures usage;
  // "completed" or "error".
  std::string status;
};

struct JsonOutput {
  std::vector<conversation::Message> messages;
  JsonMetadata metadata;
};

base::Json to_json(const JsonMetadata& metadata);
base::Json to_json(const JsonOutput& output);
// The document, two-space indented and followed by a line break, on
// standard output.
void print_json_output(const JsonOutput& output);

// The lines of the stream-json form; "type" is always the first key.
struct MessageStreamEvent {
  conversation::Message message;
};
struct ErrorStreamEvent {
  std::string error;
};
struct CompleteStreamEvent {
  UsageFigures usage;
};
using StreamEvent = std::variant<MessageStreamEvent, NotificationEvent, ErrorStreamEvent, CompleteStreamEvent>;

base::Json to_json(const StreamEvent& event);
// One compact line on standard output.
void emit_stream_event(const StreamEvent& event);

}  // namespace nuvex::cli
