#include "core/otel/tool_span.hpp"

#include <utility>

#include "core/otel/provider_span.hpp"
#include "core/otel/sink_slot.hpp"

namespace nuvex::otel {

namespace {

SinkSlot<ToolSpanSink>& sink() {
  static SinkSlot<ToolSpanSink> slot;
  return slot;
}

thread_local ToolSpanHandle current;

}  // namespace

CurrentToolSpan::CurrentToolSpan(ToolSpanHandle span) : previous_(std::exchange(current, std::move(span))) {}
CurrentToolSpan::~CurrentToolSpan() { current = std::move(previous_); }
ToolSpanHandle current_tool_span() { return current; }

ToolSpanSink set_tool_span_sink(ToolSpanSink new_sink) { return sink().set(std::move(new_sink)); }

ToolSpanHandle open_tool_span(std::string_view session_id, std::string_view tool_name, std::string_view call_id) {
  auto* span = new ToolSpan{};
  span->session_id = std::string(session_id);
  span->conversation_id = std::string(session_id);
  span->tool_name = std::string(tool_name);
  span->tool_call_id = std::string(call_id);
  return ToolSpanHandle(span, [](ToolSpan* finished) {
    std::unique_ptr<ToolSpan> owned(finished);
    if (auto current = sink().get(); current && *current) (*current)(*owned);
  });
}

void record_tool_arguments(ToolSpan& span, const mcp::CallToolRequestParams& call) {
  if (!capture_message_content()) return;
  span.tool_call_arguments = call.arguments ? base::to_compact(*call.arguments) : std::string("{}");
}

std::string tool_result_json(const ToolOutcome& outcome) {
  return outcome ? base::to_compact(mcp::to_json(*outcome)) : base::to_compact(mcp::to_json(outcome.error()));
}

void record_tool_result(ToolSpan& span, const ToolOutcome& outcome) {
  if (!capture_message_content() || !outcome || outcome->is_error.value_or(false)) return;
  span.tool_call_result = tool_result_json(outcome);
}

}  // namespace nuvex::otel
