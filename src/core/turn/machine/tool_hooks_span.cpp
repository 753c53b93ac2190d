#include "core/turn/machine/tool_hooks_span.hpp"

#include <utility>

namespace nuvex::turn::machine {

otel::ToolSpanHandle tool_span(std::string_view tool_name, std::string_view request_id, std::string_view session_id) {
  auto span = otel::open_tool_span(session_id, tool_name, request_id);
  span->name = std::string(TOOL_SPAN_NAME);
  // The session goes on this span as "session.id" alone.
  span->conversation_id.clear();
  return span;
}

std::optional<std::string> string_argument(const std::optional<base::Json>& arguments,
                                           std::span<const std::string_view> keys) {
  if (!arguments) return std::nullopt;
  return turn::extract_string_arg(*arguments, keys);
}

turn::ToolCallResult with_post_tool_hooks(std::shared_ptr<const hooks::HookManager> hooks, turn::ToolCallResult result,
                                          const mcp::CallToolRequestParams& call, const session::Session& session,
                                          otel::ToolSpanHandle span, std::string request_id,
                                          base::CancellationToken token) {
  return turn::with_post_tool_hooks(std::move(hooks), std::move(result), call, session, std::move(span),
                                    std::move(request_id), turn::ToolSpanRecord::ErrorType, std::move(token));
}

}  // namespace nuvex::turn::machine
