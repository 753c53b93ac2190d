// One prompt run without a person at the terminal.

#include "cli/session/cli_session.hpp"
#include "core/hooks/hook_manager.hpp"

namespace nuvex::cli {

base::Result<void> CliSession::headless(std::string prompt) {
  auto result = process_message(conversation::Message::user().with_text(prompt), base::CancellationToken(), false);
  agent_->emit_hook(hooks::HookEvent::SessionEnd, session_id_);
  return result;
}

}  // namespace nuvex::cli
