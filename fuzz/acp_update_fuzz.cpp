// What an external ACP agent sends, one JSON line at a time, read as a
// session update or a permission request and turned into messages: reading
// and converting never fail, a question always names its tool, and its
// answer is one of the options the agent offered or "cancelled".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "providers/acp_agent/permissions.hpp"
#include "providers/acp_agent/turn.hpp"

namespace {

using namespace nuvex;
using providers::acp_agent::PermissionDecision;

void check_question(const acp_sdk::RequestPermissionRequest& request) {
  const auto message = providers::acp_agent::build_action_required_message(request);
  if (message.content.size() != 1 || message.metadata.agent_visible) std::abort();
  for (const auto decision : {PermissionDecision::AllowAlways, PermissionDecision::AllowOnce,
                              PermissionDecision::RejectAlways, PermissionDecision::RejectOnce,
                              PermissionDecision::Cancel}) {
    const auto response = providers::acp_agent::map_permission_response(request, decision);
    if (const auto* chosen = std::get_if<acp_sdk::SelectedPermissionOutcome>(&response.outcome)) {
      bool offered = false;
      for (const auto& option : request.options) offered = offered || option.option_id == chosen->option_id;
      if (!offered || decision == PermissionDecision::Cancel) std::abort();
    }
  }
}

void convert(const acp_sdk::SessionNotification& notification) {
  std::visit(
      [](const auto& update) {
        using T = std::decay_t<decltype(update)>;
        if constexpr (std::is_same_v<T, acp_sdk::AgentMessageChunk> || std::is_same_v<T, acp_sdk::AgentThoughtChunk>) {
          if (const auto* text = std::get_if<acp_sdk::TextContent>(&update.content))
            (void)providers::acp_agent::acp_text_content_to_mcp(*text);
        } else if constexpr (std::is_same_v<T, acp_sdk::ToolCallStart>) {
          (void)providers::acp_agent::acp_tool_call_content_to_mcp(update.content, update.raw_output);
        } else if constexpr (std::is_same_v<T, acp_sdk::ToolCallUpdate>) {
          const auto out = providers::acp_agent::acp_tool_call_content_to_mcp(update.content, update.raw_output);
          if (out.empty() && update.raw_output) std::abort();
        }
      },
      notification.update);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const auto line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    auto value = base::parse_json(line);
    if (!value) continue;
    auto copy = *value;
    if (auto notification = base::read_json_value<acp_sdk::SessionNotification>(copy)) convert(*notification);
    if (auto request = base::read_json_value<acp_sdk::RequestPermissionRequest>(*value)) check_question(*request);
  }
  return 0;
}
