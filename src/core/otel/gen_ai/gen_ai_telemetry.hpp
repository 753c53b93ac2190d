#pragma once

// The generative-AI content of the spans of model calls, agent turns and
// tool calls: the JSON texts that describe messages, their parts and tool
// results, the switch that decides whether message content may be recorded
// at all, and the recorders that write usage, request parameters and tool
// traffic onto a span record.
//
// A span record is a plain struct whose members are its declared fields
// (`ProviderSpan`, `ToolSpan`, the turn spans, the state machine's chat
// span). The recorders are templates that write only the members a record
// has, so recording a field onto a span that did not declare it does
// nothing; a record with an `enabled` member that is false takes nothing.
//
// All JSON texts are compact and keep their keys in a fixed order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::otel::gen_ai_telemetry {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolResult;

// OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT is "true" in any letter
// case. Read at every call, so a test or a front end may switch it.
bool capture_message_content();

// The title of the session's recipe (its JSON form) when it has one, else
// "nuvex".
std::string agent_name(const std::optional<base::Json>& session_recipe);

// {"role","parts"}: "tool" when every block (of at least one) is a tool
// response; adjacent text parts, and adjacent reasoning parts, are merged.
base::Json message_json(const Message& message);
base::Json message_part_json(const MessageContentBlock& block);

// [message objects], in order.
std::string input_messages_json(std::span<const Message> messages);
// [the message object with "finish_reason"]: "tool_call" when the message
// holds a tool request (valid or not), else "stop".
std::string output_message_json(const Message& message);
// [{"role":"user","content":text}]
std::string simple_input_json(std::string_view text);
// [{"role":"assistant","content":text,"finish_reason":"stop"}]
std::string simple_output_json(std::string_view text);

// Gathers a streamed answer: the first message is taken whole, later ones
// add only their content blocks.
void append_message(std::optional<Message>& accumulated, const Message& message);

// {"status":"error","error":display} for an error in place of a result;
// {"status":"error"|"success","value":result} for a result, after its
// isError flag.
std::string tool_result_json(const ToolResult& result);

namespace detail {

template <class Span>
bool takes_records(const Span& span) {
  if constexpr (requires { span.enabled; }) return span.enabled;
  return true;
}

std::string finish_reasons_json(const std::vector<std::string>& reasons);
std::string arguments_json(const mcp::CallToolRequestParams& call);
std::string call_tool_result_json(const mcp::CallToolResult& result);

}  // namespace detail

// The four token counts the usage holds (never the total).
template <class Span>
void record_usage(Span& span, const conversation::Usage& usage) {
  if (!detail::takes_records(span)) return;
  if constexpr (requires { span.usage_input_tokens; })
    if (usage.input_tokens) span.usage_input_tokens = *usage.input_tokens;
  if constexpr (requires { span.usage_output_tokens; })
    if (usage.output_tokens) span.usage_output_tokens = *usage.output_tokens;
  if constexpr (requires { span.usage_cache_read_input_tokens; })
    if (usage.cache_read_input_tokens) span.usage_cache_read_input_tokens = *usage.cache_read_input_tokens;
  if constexpr (requires { span.usage_cache_creation_input_tokens; })
    if (usage.cache_write_input_tokens) span.usage_cache_creation_input_tokens = *usage.cache_write_input_tokens;
}

// The reported model, the token counts, the finish reasons (a JSON array)
// and the response id, each only when reported.
template <class Span>
void record_provider_usage(Span& span, const conversation::ProviderUsage& usage) {
  if (!detail::takes_records(span)) return;
  if constexpr (requires { span.response_model; }) span.response_model = usage.model;
  record_usage(span, usage.usage);
  if constexpr (requires { span.response_finish_reasons; })
    if (usage.finish_reasons) span.response_finish_reasons = detail::finish_reasons_json(*usage.finish_reasons);
  if constexpr (requires { span.response_id; })
    if (usage.response_id) span.response_id = *usage.response_id;
}

// Temperature and maximum tokens, each only when the configuration sets it.
template <class Span>
void record_request_params(Span& span, const provider_types::ModelConfig& config) {
  if (!detail::takes_records(span)) return;
  if constexpr (requires { span.request_temperature; })
    if (config.temperature) span.request_temperature = *config.temperature;
  if constexpr (requires { span.request_max_tokens; })
    if (config.max_tokens) span.request_max_tokens = *config.max_tokens;
}

// Under content capture: the call's arguments ("{}" without any).
template <class Span>
void record_tool_arguments(Span& span, const mcp::CallToolRequestParams& call) {
  if constexpr (requires { span.tool_call_arguments; }) {
    if (!detail::takes_records(span) || !capture_message_content()) return;
    span.tool_call_arguments = detail::arguments_json(call);
  }
}

// Under content capture, a result not flagged as an error; nothing for an
// error or a flagged result.
template <class Span>
void record_tool_result(Span& span, const ToolResult& result) {
  if constexpr (requires { span.tool_call_result; }) {
    if (!detail::takes_records(span) || !result || result->is_error.value_or(false)) return;
    if (!capture_message_content()) return;
    span.tool_call_result = detail::call_tool_result_json(*result);
  }
}

}  // namespace nuvex::otel::gen_ai_telemetry
