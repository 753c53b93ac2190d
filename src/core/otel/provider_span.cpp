#include "core/otel/provider_span.hpp"

#include <cstdlib>
#include <string_view>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "core/otel/sink_slot.hpp"

namespace nuvex::otel {

namespace {

SinkSlot<ProviderSpanSink>& sink() {
  static SinkSlot<ProviderSpanSink> slot;
  return slot;
}

}  // namespace

void record_request_params(ProviderSpan& span, const provider_types::ModelConfig& config) {
  if (config.temperature) span.request_temperature = *config.temperature;
  if (config.max_tokens) span.request_max_tokens = *config.max_tokens;
}

void record_provider_usage(ProviderSpan& span, const conversation::ProviderUsage& usage) {
  span.response_model = usage.model;
  const auto& u = usage.usage;
  if (u.input_tokens) span.usage_input_tokens = *u.input_tokens;
  if (u.output_tokens) span.usage_output_tokens = *u.output_tokens;
  if (u.cache_read_input_tokens) span.usage_cache_read_input_tokens = *u.cache_read_input_tokens;
  if (u.cache_write_input_tokens) span.usage_cache_creation_input_tokens = *u.cache_write_input_tokens;
  if (usage.finish_reasons) {
    base::Json reasons = base::Json::array();
    for (const auto& reason : *usage.finish_reasons) reasons.push_back(reason);
    span.response_finish_reasons = base::to_compact(reasons);
  }
  if (usage.response_id) span.response_id = *usage.response_id;
}

bool capture_message_content() {
  const char* value = std::getenv("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT");
  return value && base::equal_ignoring_ascii_case(value, "true");
}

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
  return out;
}

void record_provider_span(ProviderSpan finished) {
  span::end(finished.timing);
  if (auto current = sink().get(); current && *current) (*current)(finished);
  if (span::has_consumers()) span::finish(to_finished_span(finished));
}

ProviderSpanSink set_provider_span_sink(ProviderSpanSink new_sink) { return sink().set(std::move(new_sink)); }

}  // namespace nuvex::otel
