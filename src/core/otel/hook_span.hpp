#pragma once

// The span of one hook process, as a plain record handed to the sink the
// telemetry module installs when the run ends. Without a sink nothing is
// exported.

#include <functional>
#include <optional>
#include <string>

#include "core/otel/span/span.hpp"

namespace nuvex::otel {

// Span "execute_hook"; members after `name` in the order of its fields.
struct HookSpan {
  // Opened with the record, so the hook's run lies between start and end.
  span::SpanTiming timing = span::begin();
  std::string name = "execute_hook";
  std::string operation_name = "execute_hook";  // "gen_ai.operation.name"
  std::string event;                            // "nuvex.hook.event"
  std::string plugin;                           // "nuvex.hook.plugin"
  std::string session_id;                       // "session.id"
  std::optional<std::string> error_type;        // "error.type"
};

using HookSpanSink = std::function<void(const HookSpan&)>;
// Returns the sink it replaces.
HookSpanSink set_hook_span_sink(HookSpanSink sink);
span::FinishedSpan to_finished_span(const HookSpan& span);
// Ends the span and hands it to the sink, if any, and to the span consumers.
void export_hook_span(HookSpan finished);

}  // namespace nuvex::otel
