#include "core/otel/tool_span.hpp"

#include <utility>

#include "core/otel/sink_slot.hpp"

namespace nuvex::otel {

namespace {

SinkSlot<ToolSpanSink>& sink() {
  static SinkSlot<ToolSpanSink> slot;
  return slot;
}

thread_local ToolSpanHandle current;

}  // namespace

CurrentToolSpan::CurrentToolSpan(ToolSpanHandle span)
    : previous_(std::exchange(current, std::move(span))), scope_(current ? &current->timing.context : nullptr) {}
CurrentToolSpan::~CurrentToolSpan() { current = std::move(previous_); }
ToolSpanHandle current_tool_span() { return current; }

ToolSpanSink set_tool_span_sink(ToolSpanSink new_sink) { return sink().set(std::move(new_sink)); }

ToolSpanHandle open_tool_span(std::string_view session_id, std::string_view tool_name, std::string_view call_id) {
  auto* opened = new ToolSpan{};
  opened->timing = span::begin();
  opened->session_id = std::string(session_id);
  opened->conversation_id = std::string(session_id);
  opened->tool_name = std::string(tool_name);
  opened->tool_call_id = std::string(call_id);
  return ToolSpanHandle(opened, [](ToolSpan* finished) {
    std::unique_ptr<ToolSpan> owned(finished);
    span::end(owned->timing);
    if (auto current = sink().get(); current && *current) (*current)(*owned);
    if (span::has_consumers()) span::finish(to_finished_span(*owned));
  });
}

span::FinishedSpan to_finished_span(const ToolSpan& s) {
  span::FinishedSpan out;
  out.name = s.name;
  out.timing = s.timing;
  auto& a = out.attributes;
  span::add(a, "input", s.input);
  span::add(a, "output", s.output);
  a.push_back({"session.id", s.session_id});
  a.push_back({"gen_ai.conversation.id", s.conversation_id});
  a.push_back({"gen_ai.operation.name", s.operation_name});
  a.push_back({"gen_ai.tool.name", s.tool_name});
  a.push_back({"gen_ai.tool.call.id", s.tool_call_id});
  span::add(a, "gen_ai.tool.call.arguments", s.tool_call_arguments);
  span::add(a, "gen_ai.tool.call.result", s.tool_call_result);
  span::add(a, "error.type", s.error_type);
  out.error = s.error_type.has_value();
  return out;
}

}  // namespace nuvex::otel
