#include "core/otel/turn_span.hpp"

#include <unistd.h>

#include <climits>

#include "base/utf8.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::otel {

namespace {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return base::to_valid_utf8(buf);
}

}  // namespace

span::FinishedSpan to_finished_span(const ReplySpan& s) {
  span::FinishedSpan out;
  out.name = "reply";
  out.timing = s.timing;
  auto& a = out.attributes;
  span::add(a, "user_message", s.user_message);
  span::add(a, "trace_input", s.trace_input);
  span::add(a, "trace_output", s.trace_output);
  a.push_back({"session.id", s.session_id});
  a.push_back({"gen_ai.operation.name", s.operation_name});
  span::add(a, "gen_ai.agent.name", s.agent_name);
  span::add(a, "gen_ai.input.messages", s.input_messages);
  span::add(a, "gen_ai.output.messages", s.output_messages);
  span::add(a, "gen_ai.usage.input_tokens", s.usage_input_tokens);
  span::add(a, "gen_ai.usage.output_tokens", s.usage_output_tokens);
  return out;
}

span::FinishedSpan to_finished_span(const ReplyStreamSpan& s) {
  span::FinishedSpan out;
  out.name = "reply_stream";
  out.timing = s.timing;
  auto& a = out.attributes;
  span::add(a, "trace_output", s.trace_output);
  a.push_back({"session.id", s.session_id});
  a.push_back({"session.user", s.session_user});
  a.push_back({"session.host", s.session_host});
  a.push_back({"session.agent_type", s.agent_type});
  a.push_back({"gen_ai.operation.name", s.operation_name});
  span::add(a, "gen_ai.agent.name", s.agent_name);
  a.push_back({"gen_ai.conversation.id", s.conversation_id});
  a.push_back({"gen_ai.request.model", s.request_model});
  span::add(a, "gen_ai.request.temperature", s.request_temperature);
  span::add(a, "gen_ai.request.max_tokens", s.request_max_tokens);
  a.push_back({"gen_ai.provider.name", s.provider_name});
  span::add(a, "gen_ai.input.messages", s.input_messages);
  span::add(a, "gen_ai.output.messages", s.output_messages);
  span::add(a, "gen_ai.response.finish_reasons", s.response_finish_reasons);
  span::add(a, "gen_ai.response.id", s.response_id);
  span::add(a, "gen_ai.usage.input_tokens", s.usage_input_tokens);
  span::add(a, "gen_ai.usage.output_tokens", s.usage_output_tokens);
  return out;
}

ReplySpanHandle open_reply_span(std::string_view session_id) {
  if (!span::has_consumers()) return nullptr;
  ReplySpan record;
  record.timing = span::begin();
  record.session_id = std::string(session_id);
  return std::make_shared<OpenTurnSpan<ReplySpan>>(std::move(record));
}

ReplyStreamSpanHandle open_reply_stream_span(std::string_view session_id, std::string_view provider_name,
                                             std::string_view request_model) {
  if (!span::has_consumers()) return nullptr;
  ReplyStreamSpan record;
  record.timing = span::begin();
  record.session_id = std::string(session_id);
  record.session_user = session_context::session_user();
  static const std::string host = host_name();
  record.session_host = host;
  record.conversation_id = std::string(session_id);
  record.request_model = std::string(request_model);
  record.provider_name = std::string(provider_name);
  return std::make_shared<OpenTurnSpan<ReplyStreamSpan>>(std::move(record));
}

}  // namespace nuvex::otel
