#pragma once

// The span of one streamed model call, as a plain record: the streaming layer
// fills it while the reply flows and hands it over when the call's stream is
// dropped. The telemetry module installs the sink that turns it into an
// OpenTelemetry span; until then nothing is recorded and the streaming layer
// skips the work of filling it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/otel/span/span.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::otel {

// Span "stream_response_from_provider"; members in the order of the span's fields.
struct ProviderSpan {
  span::SpanTiming timing;
  std::string session_id;                                         // "session.id"
  std::string conversation_id;                                    // "gen_ai.conversation.id"
  std::string operation_name = "chat";                            // "gen_ai.operation.name"
  std::string provider_name;                                      // "gen_ai.provider.name"
  std::string request_model;                                      // "gen_ai.request.model"
  bool request_stream = true;                                     // "gen_ai.request.stream"
  std::optional<double> request_temperature;                      // "gen_ai.request.temperature"
  std::optional<std::int64_t> request_max_tokens;                 // "gen_ai.request.max_tokens"
  std::optional<std::string> response_model;                      // "gen_ai.response.model"
  std::optional<std::string> response_finish_reasons;             // "gen_ai.response.finish_reasons", a JSON array
  std::optional<std::string> response_id;                         // "gen_ai.response.id"
  std::optional<std::int64_t> usage_input_tokens;                 // "gen_ai.usage.input_tokens"
  std::optional<std::int64_t> usage_output_tokens;                // "gen_ai.usage.output_tokens"
  std::optional<std::int64_t> usage_cache_read_input_tokens;      // "gen_ai.usage.cache_read.input_tokens"
  std::optional<std::int64_t> usage_cache_creation_input_tokens;  // "gen_ai.usage.cache_creation.input_tokens"
  // The messages themselves, set only under content capture; the exported
  // span carries them as "gen_ai.input.messages" and "gen_ai.output.messages"
  // JSON, written only then.
  std::optional<std::vector<conversation::Message>> input_messages;
  std::optional<conversation::Message> output_message;
};

using ProviderSpanSink = std::function<void(const ProviderSpan&)>;

// Whether a sink or a span consumer is installed; without one a span need
// not be filled.
bool provider_spans_enabled();
// The exported form: name "stream_response_from_provider", the fields above
// that are set, in their order. The usage, the request parameters and the
// captured messages are recorded with `gen_ai_telemetry`.
span::FinishedSpan to_finished_span(const ProviderSpan& span);
// Ends the span, hands it to the sink, if any, and to the span consumers.
// Never fails.
void record_provider_span(ProviderSpan finished);
// Installs the sink (an empty one disables spans) and returns the previous one.
ProviderSpanSink set_provider_span_sink(ProviderSpanSink sink);

}  // namespace nuvex::otel
