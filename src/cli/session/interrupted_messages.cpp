// Making the conversation consistent again after a reply was cut off; the
// turn repairs what it stored, and the shown conversation the same way.

#include <mutex>

#include "cli/session/cli_session.hpp"
#include "cli/session/output/message_render.hpp"
#include "core/turn/turn_handle.hpp"

namespace nuvex::cli {

void CliSession::handle_interrupted_messages(bool interrupted, const std::optional<std::string>& prompt_id,
                                             turn::UnansweredPrompt unanswered) {
  if (interrupted) {
    completion_cache_->write([](CompletionCache& cache) { cache.hint_state = HintState::Interrupted; });
  }
  auto question = turn::finish_interrupted_turn(*agent_, session_id_, interrupted, messages_, prompt_id, unanswered);
  // The json forms keep standard output to their document or their lines.
  if (question && output_format_ == "text") output::render_message(*question, debug_);
}

}  // namespace nuvex::cli
