#pragma once

// The span of one dispatched tool call, as a plain record: dispatch opens it,
// the post-tool wrapper records the outcome, and the last holder to let go
// hands it to the sink the telemetry module installs. Without a sink nothing
// is exported.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/otel/span/span.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::otel {

// A finished call: its result or its protocol error.
using ToolOutcome = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

// The arguments, the result and "output" are recorded with
// `gen_ai_telemetry`.
// Span "dispatch_tool_call" (or the name an engine gives its own tool
// span); members after `name` in the order of the span's fields.
struct ToolSpan {
  span::SpanTiming timing;
  std::string name = "dispatch_tool_call";
  std::optional<std::string> input;                // "input"
  std::optional<std::string> output;               // "output"
  std::string session_id;                          // "session.id"
  std::string conversation_id;                     // "gen_ai.conversation.id"
  std::string operation_name = "execute_tool";     // "gen_ai.operation.name"
  std::string tool_name;                           // "gen_ai.tool.name"
  std::string tool_call_id;                        // "gen_ai.tool.call.id"
  std::optional<std::string> tool_call_arguments;  // "gen_ai.tool.call.arguments"
  std::optional<std::string> tool_call_result;     // "gen_ai.tool.call.result"
  std::optional<std::string> error_type;           // "error.type"
};

span::FinishedSpan to_finished_span(const ToolSpan& span);

using ToolSpanSink = std::function<void(const ToolSpan&)>;
ToolSpanSink set_tool_span_sink(ToolSpanSink sink);

// A span shared by dispatch and the post-tool wrapper; exported once, when
// the last handle goes.
using ToolSpanHandle = std::shared_ptr<ToolSpan>;
ToolSpanHandle open_tool_span(std::string_view session_id, std::string_view tool_name, std::string_view call_id);

// Makes `span` the current tool span of this thread while alive, for the
// wrappers built during one dispatch, and the current span of the task, so
// spans opened inside the call (hooks, a subagent's model calls) are its
// children.
class [[nodiscard]] CurrentToolSpan {
 public:
  explicit CurrentToolSpan(ToolSpanHandle span);
  ~CurrentToolSpan();
  CurrentToolSpan(const CurrentToolSpan&) = delete;
  CurrentToolSpan& operator=(const CurrentToolSpan&) = delete;

 private:
  ToolSpanHandle previous_;
  span::Scope scope_;
};
// The current tool span of this thread; null outside a dispatch.
ToolSpanHandle current_tool_span();

}  // namespace nuvex::otel
