#include "core/turn/machine/inference_telemetry.hpp"

#include "base/json.hpp"
#include "core/otel/sink_slot.hpp"

namespace nuvex::turn::machine::inference {

namespace {

otel::SinkSlot<ChatSpanSink>& sink() {
  static otel::SinkSlot<ChatSpanSink> slot;
  return slot;
}

ChatSpan open_span(const provider_types::Provider& provider, const provider_types::ModelConfig& model_config) {
  ChatSpan span;
  if (!sink().enabled() && !otel::span::has_consumers()) return span;
  span.enabled = true;
  span.timing = otel::span::begin();
  span.operation_name = "chat";
  span.provider_name = provider.get_name();
  span.request_model = model_config.model_name;
  if (model_config.temperature) span.request_temperature = *model_config.temperature;
  if (model_config.max_tokens) span.request_max_tokens = *model_config.max_tokens;
  return span;
}

// Current on the task while the runner holds it, so the model call's own
// span is its child. The runner opens and drops it within one call on one
// thread, which keeps the scopes nested.
class RunnerSpan final : public agent_engine::InferenceSpan {
 public:
  explicit RunnerSpan(ChatSpan span)
      : span_(std::move(span)), scope_(span_.enabled ? &span_.timing.context : nullptr) {}
  ~RunnerSpan() override { finish_chat_span(span_); }
  RunnerSpan(const RunnerSpan&) = delete;
  RunnerSpan& operator=(const RunnerSpan&) = delete;

  void record_usage(const conversation::ProviderUsage& usage) override { record_chat_usage(span_, usage); }
  void record_error_type(std::string_view type) override {
    if (span_.enabled) span_.error_type = std::string(type);
  }

 private:
  ChatSpan span_;
  otel::span::Scope scope_;
};

}  // namespace

ChatSpan inference_span(const provider_types::Provider& provider, const provider_types::ModelConfig& model_config) {
  return open_span(provider, model_config);
}

ChatSpan chat_span(const provider_types::Provider& provider, const provider_types::ModelConfig& model_config,
                   std::string_view session_id, std::string_view purpose) {
  ChatSpan span = open_span(provider, model_config);
  if (!span.enabled) return span;
  span.purpose = std::string(purpose);
  span.session_id = std::string(session_id);
  return span;
}

void record_chat_usage(ChatSpan& span, const conversation::ProviderUsage& usage) {
  if (!span.enabled) return;
  span.response_model = usage.model;
  if (usage.usage.input_tokens) span.usage_input_tokens = *usage.usage.input_tokens;
  if (usage.usage.output_tokens) span.usage_output_tokens = *usage.usage.output_tokens;
  if (usage.finish_reasons) {
    base::Json reasons = base::Json::array();
    for (const auto& reason : *usage.finish_reasons) reasons.push_back(reason);
    // Text that is no valid UTF-8 cannot be written: no reasons then.
    if (auto text = base::to_compact_strict(reasons)) span.response_finish_reasons = std::move(*text);
  }
  if (usage.response_id) span.response_id = *usage.response_id;
}

ChatSpanSink set_chat_span_sink(ChatSpanSink new_sink) { return sink().set(std::move(new_sink)); }

otel::span::FinishedSpan to_finished_span(const ChatSpan& s) {
  otel::span::FinishedSpan out;
  out.name = std::string(kChatSpanName);
  out.timing = s.timing;
  auto& a = out.attributes;
  a.push_back({"gen_ai.operation.name", s.operation_name});
  a.push_back({"gen_ai.provider.name", s.provider_name});
  a.push_back({"gen_ai.request.model", s.request_model});
  otel::span::add(a, "gen_ai.request.temperature", s.request_temperature);
  otel::span::add(a, "gen_ai.request.max_tokens", s.request_max_tokens);
  otel::span::add(a, "gen_ai.response.model", s.response_model);
  otel::span::add(a, "gen_ai.response.finish_reasons", s.response_finish_reasons);
  otel::span::add(a, "gen_ai.response.id", s.response_id);
  otel::span::add(a, "gen_ai.usage.input_tokens", s.usage_input_tokens);
  otel::span::add(a, "gen_ai.usage.output_tokens", s.usage_output_tokens);
  otel::span::add(a, "nuvex.chat.purpose", s.purpose);
  otel::span::add(a, "error.type", s.error_type);
  otel::span::add(a, "session.id", s.session_id);
  out.error = s.error_type.has_value();
  return out;
}

void finish_chat_span(const ChatSpan& span) {
  if (!span.enabled) return;
  if (auto current = sink().get(); current && *current) (*current)(span);
  if (otel::span::has_consumers()) otel::span::finish(to_finished_span(span));
}

}  // namespace nuvex::turn::machine::inference

namespace nuvex::turn::machine::inference {

std::unique_ptr<agent_engine::InferenceSpan> ChatSpanTelemetry::open_span(
    const provider_types::Provider& provider, const provider_types::ModelConfig& model_config) {
  return std::make_unique<RunnerSpan>(inference_span(provider, model_config));
}

}  // namespace nuvex::turn::machine::inference
