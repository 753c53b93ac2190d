#include "core/turn/machine/entry_hook.hpp"

#include <algorithm>
#include <span>

#include "base/utf8.hpp"
#include "core/hooks/hook_manager.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::Role;

// A reply the model gave in this turn, or an error that ended one: from then
// on the turn is under way and its prompt was already announced.
bool turn_under_way(std::span<const Message> messages) {
  return std::ranges::any_of(messages, [](const Message& m) {
    if (m.role != Role::Assistant) return false;
    return (m.metadata.user_visible && m.metadata.agent_visible) || m.error_kind().has_value();
  });
}

bool is_prompt(const Message& m) { return m.role == Role::User && m.metadata.user_visible && !m.is_tool_response(); }

}  // namespace

EntryHookOperation::Result EntryHookOperation::run(const session::Session& session,
                                                   const conversation::Conversation& conversation,
                                                   agent_engine::Emitter& emitter) {
  const auto messages = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (turn_under_way(messages) || !hooks_) return NuvexOperationResult();
  const std::size_t kickoff = NUVEX_TRY(agent_engine::operation::kickoff_index(conversation));
  const auto& all = conversation.messages();
  if (const auto& id = all[kickoff].id) {
    std::lock_guard lock(mu_);
    if (!announced_.insert(*id).second) return NuvexOperationResult();
  }
  const std::string working_dir = base::to_valid_utf8(session.working_dir.string());

  if (std::none_of(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kickoff), is_prompt)) {
    hooks::HookContext context(hooks::HookEvent::SessionStart, session.id);
    context.working_dir = working_dir;
    hooks_->emit(context, emitter.token());
  }
  // A steered message became the kickoff; the steer operation announced it
  // when it took it in.
  auto text = all[kickoff].metadata.steer ? std::string() : all[kickoff].as_concat_text();
  if (!text.empty()) {
    hooks::HookContext context(hooks::HookEvent::UserPromptSubmit, session.id);
    context = std::move(context).with_message(std::move(text));
    context.working_dir = working_dir;
    hooks_->emit(context, emitter.token());
  }
  return NuvexOperationResult();
}

}  // namespace nuvex::turn::machine
