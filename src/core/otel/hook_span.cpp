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

void export_hook_span(const HookSpan& span) {
  if (auto current = sink().get(); current && *current) (*current)(span);
}

}  // namespace nuvex::otel
