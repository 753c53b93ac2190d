#pragma once

// The span of each model call the state machine makes, named "chat" (target
// "nuvex::state_machine"), with the generative-AI fields of OpenTelemetry's
// conventions. The inference step opens the inference shape around its whole
// call; the compaction operations open the operation shape, which also names
// the call's purpose and the session. The usage of the reply goes into the
// same span once known.
//
// A span is a plain record, handed to the sink the telemetry module installs
// when the call is over (`finish_chat_span`). Without a sink a span is
// created disabled: nothing is recorded on it and nothing is exported.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_engine/inference.hpp"
#include "core/otel/span/span.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::turn::machine::inference {

inline constexpr std::string_view kChatSpanName = "chat";
inline constexpr std::string_view kChatSpanTarget = "nuvex::state_machine";

// Members in the order the span declares its fields.
struct ChatSpan {
  bool enabled = false;
  otel::span::SpanTiming timing;
  std::string operation_name;                          // "gen_ai.operation.name"
  std::string provider_name;                           // "gen_ai.provider.name"
  std::string request_model;                           // "gen_ai.request.model"
  std::optional<double> request_temperature;           // "gen_ai.request.temperature"
  std::optional<std::int64_t> request_max_tokens;      // "gen_ai.request.max_tokens"
  std::optional<std::string> response_model;           // "gen_ai.response.model"
  std::optional<std::string> response_finish_reasons;  // "gen_ai.response.finish_reasons", a JSON array
  std::optional<std::string> response_id;              // "gen_ai.response.id"
  std::optional<std::int64_t> usage_input_tokens;      // "gen_ai.usage.input_tokens"
  std::optional<std::int64_t> usage_output_tokens;     // "gen_ai.usage.output_tokens"
  // Declared by the operation shape only, given at creation.
  std::optional<std::string> purpose;     // "nuvex.chat.purpose"
  std::optional<std::string> error_type;  // "error.type", left empty here
  std::optional<std::string> session_id;  // "session.id"
};

// The inference step's span: the provider's name and the configuration's
// model, temperature and maximum tokens.
ChatSpan inference_span(const provider_types::Provider& provider, const provider_types::ModelConfig& model_config);
// The operation span: the same plus the purpose ("compaction", ...) and the
// session id.
ChatSpan chat_span(const provider_types::Provider& provider, const provider_types::ModelConfig& model_config,
                   std::string_view session_id, std::string_view purpose);

// The reply's model always; its token counts, finish reasons (as a JSON list)
// and response id when the usage holds them. Nothing on a disabled span.
void record_chat_usage(ChatSpan& span, const conversation::ProviderUsage& usage);

using ChatSpanSink = std::function<void(const ChatSpan&)>;
// Installs the sink (an empty one disables the spans) and returns the
// previous one.
ChatSpanSink set_chat_span_sink(ChatSpanSink sink);
// The exported form, named "chat", the fields that are set in their order.
otel::span::FinishedSpan to_finished_span(const ChatSpan& span);
// Ends an enabled span and hands it to the sink and to the span consumers
// when its call is over. Never fails.
void finish_chat_span(const ChatSpan& span);

// The inference runner's span hook: each model call gets an inference span,
// handed to the sink when the runner lets go of it.
class ChatSpanTelemetry final : public agent_engine::InferenceTelemetry {
 public:
  std::unique_ptr<agent_engine::InferenceSpan> open_span(const provider_types::Provider& provider,
                                                         const provider_types::ModelConfig& model_config) override;
};

}  // namespace nuvex::turn::machine::inference
