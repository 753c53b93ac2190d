// Making the conversation consistent again after a reply was cut off, so that
// the next turn starts from a history a model accepts: every tool request
// answered, and the turn closed by an assistant message.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/output/message_render.hpp"
#include "core/turn/persistence.hpp"

namespace nuvex::cli {

using conversation::Message;
using conversation::Role;

namespace {
constexpr std::string_view kCorrectionQuestion = "Yes — what would you like me to do?";

// What the store already holds of the session: message ids and the ids of
// answered tool calls. A turn cut off while its tools ran usually stored
// none of that iteration, but it may have stored all of it.
struct StoredState {
  std::set<std::string> message_ids;
  std::set<std::string> answered_calls;
};

std::optional<StoredState> read_stored_state(const session::SessionManager& sessions, const std::string& id) {
  auto stored = sessions.get_session(id, true, {});
  if (!stored) {
    base::log::warn("Could not read the session to store the repair of an interrupted turn: " +
                    stored.error().message());
    return std::nullopt;
  }
  StoredState state;
  if (stored->conversation)
    for (const auto& message : stored->conversation->messages()) {
      if (message.id) state.message_ids.insert(*message.id);
      for (auto& call : message.get_tool_response_ids()) state.answered_calls.insert(call);
    }
  return state;
}
}  // namespace

void CliSession::handle_interrupted_messages(bool interrupted) {
  if (interrupted) {
    std::unique_lock lock(completion_cache_->lock);
    completion_cache_->cache.hint_state = HintState::Interrupted;
  }

  // The agent builds the next turn from the store, not from this list, so
  // what the repair adds is stored too; without that the model would never
  // hear of the cut-off calls or the question.
  const auto& sessions = *agent_->sessions();
  const std::optional<StoredState> stored = read_stored_state(sessions, session_id_);
  auto store = [&](Message message) {
    if (!stored) return message;
    auto kept = turn::persist_message_with_id(sessions, session_id_, message);
    if (!kept) {
      base::log::warn("Could not store the repair of an interrupted turn: " + kept.error().message());
      return message;
    }
    return std::move(*kept);
  };

  auto close_turn = [&] {
    Message question = store(Message::assistant().with_text(kCorrectionQuestion));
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
      if (stored && !(list.back().id && stored->message_ids.contains(*list.back().id))) store(list.back());
      Message responses = Message::user();
      Message unstored = Message::user();
      for (auto& id : pending) {
        const bool answered = stored && stored->answered_calls.contains(id);
        auto error = std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, reason, std::nullopt});
        if (!answered) unstored = std::move(unstored).with_tool_response(id, error);
        responses = std::move(responses).with_tool_response(std::move(id), std::move(error));
      }
      if (!unstored.content.empty()) {
        unstored = store(std::move(unstored));
        if (unstored.content.size() == responses.content.size()) responses.id = unstored.id;
      }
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
