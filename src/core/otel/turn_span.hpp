#pragma once

// The spans of one agent turn, as plain records: "reply", opened by the turn
// entry around everything the turn does, and "reply_stream", the classic
// loop's span inside it. Each is current on the task for its extent, so the
// model calls and tool calls of the turn join its trace as descendants. The
// records are shared by the threads a turn runs on; the last holder to let
// go hands the span to the span consumers. Without a consumer no span is
// opened and the callers skip the recording.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/otel/span/span.hpp"

namespace nuvex::otel {

// Span "reply"; members after `timing` in the order of the span's fields.
struct ReplySpan {
  span::SpanTiming timing;
  std::optional<std::string> user_message;          // "user_message"
  std::optional<std::string> trace_input;           // "trace_input"
  std::optional<std::string> trace_output;          // "trace_output"
  std::string session_id;                           // "session.id"
  std::string operation_name = "invoke_agent";      // "gen_ai.operation.name"
  std::optional<std::string> agent_name;            // "gen_ai.agent.name"
  std::optional<std::string> input_messages;        // "gen_ai.input.messages", JSON
  std::optional<std::string> output_messages;       // "gen_ai.output.messages", JSON
  std::optional<std::int64_t> usage_input_tokens;   // "gen_ai.usage.input_tokens"
  std::optional<std::int64_t> usage_output_tokens;  // "gen_ai.usage.output_tokens"
};

// Span "reply_stream"; the same.
struct ReplyStreamSpan {
  span::SpanTiming timing;
  std::optional<std::string> trace_output;             // "trace_output"
  std::string session_id;                              // "session.id"
  std::string session_user;                            // "session.user"
  std::string session_host;                            // "session.host"
  std::string agent_type = "nuvex";                    // "session.agent_type"
  std::string operation_name = "invoke_agent";         // "gen_ai.operation.name"
  std::optional<std::string> agent_name;               // "gen_ai.agent.name"
  std::string conversation_id;                         // "gen_ai.conversation.id"
  std::string request_model;                           // "gen_ai.request.model"
  std::optional<double> request_temperature;           // "gen_ai.request.temperature"
  std::optional<std::int64_t> request_max_tokens;      // "gen_ai.request.max_tokens"
  std::string provider_name;                           // "gen_ai.provider.name"
  std::optional<std::string> input_messages;           // "gen_ai.input.messages", JSON
  std::optional<std::string> output_messages;          // "gen_ai.output.messages", JSON
  std::optional<std::string> response_finish_reasons;  // "gen_ai.response.finish_reasons", JSON
  std::optional<std::string> response_id;              // "gen_ai.response.id"
  std::optional<std::int64_t> usage_input_tokens;      // "gen_ai.usage.input_tokens"
  std::optional<std::int64_t> usage_output_tokens;     // "gen_ai.usage.output_tokens"
};

span::FinishedSpan to_finished_span(const ReplySpan& span);
span::FinishedSpan to_finished_span(const ReplyStreamSpan& span);

// One open turn span. Its ids are fixed when it opens; its fields are
// written under a lock by whichever thread of the turn records them.
template <class Record>
class OpenTurnSpan {
 public:
  explicit OpenTurnSpan(Record record) : context_(record.timing.context), record_(std::move(record)) {}
  ~OpenTurnSpan() {
    span::end(record_.timing);
    span::finish(to_finished_span(record_));
  }
  OpenTurnSpan(const OpenTurnSpan&) = delete;
  OpenTurnSpan& operator=(const OpenTurnSpan&) = delete;

  const span::SpanContext& context() const { return context_; }
  template <class F>
  void record(F&& write) {
    std::lock_guard lock(mu_);
    std::forward<F>(write)(record_);
  }

 private:
  const span::SpanContext context_;
  std::mutex mu_;
  Record record_;
};

using ReplySpanHandle = std::shared_ptr<OpenTurnSpan<ReplySpan>>;
using ReplyStreamSpanHandle = std::shared_ptr<OpenTurnSpan<ReplyStreamSpan>>;

// Opened under the current span (a new trace without one); null when no
// consumer would take it.
ReplySpanHandle open_reply_span(std::string_view session_id);
// `session_user` and `session_host` come from the session context.
ReplyStreamSpanHandle open_reply_stream_span(std::string_view session_id, std::string_view provider_name,
                                             std::string_view request_model);

// The span's ids for a scope; null for no span.
template <class Record>
const span::SpanContext* context_of(const std::shared_ptr<OpenTurnSpan<Record>>& handle) {
  return handle ? &handle->context() : nullptr;
}

}  // namespace nuvex::otel
