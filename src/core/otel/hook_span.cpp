#include "core/otel/hook_span.hpp"

#include <utility>

#include "core/otel/sink_slot.hpp"

namespace nuvex::otel {
namespace {

SinkSlot<HookSpanSink>& sink() {
  static SinkSlot<HookSpanSink> slot;
  return slot;
}

}  // namespace

HookSpanSink set_hook_span_sink(HookSpanSink new_sink) { return sink().set(std::move(new_sink)); }

span::FinishedSpan to_finished_span(const HookSpan& s) {
  span::FinishedSpan out;
  out.name = s.name;
  out.timing = s.timing;
  auto& a = out.attributes;
  a.push_back({"gen_ai.operation.name", s.operation_name});
  a.push_back({"nuvex.hook.event", s.event});
  a.push_back({"nuvex.hook.plugin", s.plugin});
  a.push_back({"session.id", s.session_id});
  span::add(a, "error.type", s.error_type);
  out.error = s.error_type.has_value();
  return out;
}

void export_hook_span(HookSpan finished) {
  span::end(finished.timing);
  if (auto current = sink().get(); current && *current) (*current)(finished);
  if (span::has_consumers()) span::finish(to_finished_span(finished));
}

}  // namespace nuvex::otel
