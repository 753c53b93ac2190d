#include "core/gateway/handler/approval_prompt.hpp"

#include <string_view>

#include "base/json.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {

namespace {

constexpr std::string_view kReplyWords =
    "\n\nReply with:\n"
    "\u2022 approve \u2014 allow once\n"
    "\u2022 approve always \u2014 always allow\n"
    "\u2022 deny \u2014 deny once\n"
    "\u2022 deny always \u2014 always deny";

constexpr std::uint32_t kDefaultMaxTurns = 5;

}  // namespace

std::string approval_prompt(const conversation::ToolConfirmationAction& confirmation) {
  std::string text = "\U0001F510 Approval required\n\nTool: ";
  text += confirmation.tool_name;
  text += "\nArguments:\n";
  text += confirmation.arguments.is_null() ? std::string("{}") : base::to_pretty(confirmation.arguments);
  if (confirmation.prompt) {
    text += "\n\n";
    text += *confirmation.prompt;
  }
  text += kReplyWords;
  return text;
}

std::uint32_t gateway_max_turns(const config::Config& config) {
  for (const char* key : {"NUVEX_GATEWAY_MAX_TURNS", "NUVEX_MAX_TURNS"})
    if (auto turns = config.get_param<std::uint32_t>(key)) return *turns;
  return kDefaultMaxTurns;
}

}  // namespace nuvex::gateway
