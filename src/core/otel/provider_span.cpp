#include "core/otel/provider_span.hpp"

#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/sink_slot.hpp"

namespace nuvex::otel {

namespace {

// Never destroyed, like the analytics slots: a span may end on a pool
// thread while the program exits.
SinkSlot<ProviderSpanSink>& sink() {
  static auto* slot = new SinkSlot<ProviderSpanSink>;
  return *slot;
}

}  // namespace

bool provider_spans_enabled() { return sink().enabled() || span::has_consumers(); }

span::FinishedSpan to_finished_span(const ProviderSpan& s) {
  span::FinishedSpan out;
  out.name = "stream_response_from_provider";
  out.timing = s.timing;
  auto& a = out.attributes;
  a.push_back({"session.id", s.session_id});
  a.push_back({"gen_ai.conversation.id", s.conversation_id});
  a.push_back({"gen_ai.operation.name", s.operation_name});
  a.push_back({"gen_ai.provider.name", s.provider_name});
  a.push_back({"gen_ai.request.model", s.request_model});
  a.push_back({"gen_ai.request.stream", s.request_stream});
  span::add(a, "gen_ai.request.temperature", s.request_temperature);
  span::add(a, "gen_ai.request.max_tokens", s.request_max_tokens);
  span::add(a, "gen_ai.response.model", s.response_model);
  span::add(a, "gen_ai.response.finish_reasons", s.response_finish_reasons);
  span::add(a, "gen_ai.response.id", s.response_id);
  span::add(a, "gen_ai.usage.input_tokens", s.usage_input_tokens);
  span::add(a, "gen_ai.usage.output_tokens", s.usage_output_tokens);
  span::add(a, "gen_ai.usage.cache_read.input_tokens", s.usage_cache_read_input_tokens);
  span::add(a, "gen_ai.usage.cache_creation.input_tokens", s.usage_cache_creation_input_tokens);
  if (s.input_messages)
    a.push_back({"gen_ai.input.messages", gen_ai_telemetry::input_messages_json(*s.input_messages)});
  if (s.output_message)
    a.push_back({"gen_ai.output.messages", gen_ai_telemetry::output_message_json(*s.output_message)});
  return out;
}

void record_provider_span(ProviderSpan finished) {
  span::end(finished.timing);
  if (auto current = sink().get(); current && *current) (*current)(finished);
  if (span::has_consumers()) span::finish(to_finished_span(finished));
}

ProviderSpanSink set_provider_span_sink(ProviderSpanSink new_sink) { return sink().set(std::move(new_sink)); }

}  // namespace nuvex::otel
