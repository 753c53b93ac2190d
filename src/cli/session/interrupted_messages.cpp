// Making the conversation consistent again after a reply was cut off, so that
// the next turn starts from a history a model accepts: every tool request
// answered, and the turn closed by an assistant message.

#include <mutex>

#include "cli/session/cli_session.hpp"
#include "cli/session/output/message_render.hpp"

namespace nuvex::cli {

using conversation::Message;
using conversation::Role;

namespace {
constexpr std::string_view kCorrectionQuestion = "Yes — what would you like me to do?";
}  // namespace

void CliSession::handle_interrupted_messages(bool interrupted) {
  if (interrupted) {
    std::unique_lock lock(completion_cache_->lock);
    completion_cache_->cache.hint_state = HintState::Interrupted;
  }

  auto close_turn = [&] {
    Message question = Message::assistant().with_text(kCorrectionQuestion);
    push_message(question);
    // A stream-json reader expects nothing but JSON lines.
    if (output_format_ != "stream-json") output::render_message(question, debug_);
  };

  auto& list = messages_.messages();
  if (!list.empty() && list.back().role == Role::Assistant) {
    std::vector<std::string> pending;
    for (const auto& block : list.back().content)
      if (const auto* request = block.as<conversation::ToolRequest>()) pending.push_back(request->id);
    if (!pending.empty()) {
      const std::string reason =
          interrupted ? "Interrupted by the user to make a correction" : "An uncaught error happened during tool use";
      Message responses = Message::user();
      for (auto& id : pending)
        responses = std::move(responses).with_tool_response(
            std::move(id), std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, reason, std::nullopt}));
      push_message(std::move(responses));
      close_turn();
      return;
    }
  }

  while (!list.empty()) {
    const Message& last = list.back();
    if (last.metadata.turn_context) {
      list.pop_back();
      continue;
    }
    if (last.role == Role::Assistant || last.content.empty()) return;
    // A prompt the model never answered goes; answered tool calls stay.
    if (last.content.front().as<conversation::ToolResponse>() == nullptr) list.pop_back();
    close_turn();
    return;
  }
}

}  // namespace nuvex::cli
