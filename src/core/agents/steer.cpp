#include "core/agents/agent.hpp"

namespace nuvex::agents {

// The session map's lock and a queue's lock are never held together: each
// operation looks the queue up first, then locks it.

void Agent::steer(std::string_view session_id, conversation::Message message) {
  pending_steers.for_session(session_id)->push(std::move(message));
}

bool Agent::has_pending_steers(std::string_view session_id) const {
  const auto queue = pending_steers.find(session_id);
  if (!queue) return false;
  std::lock_guard lock(queue->mu);
  return !queue->messages.empty();
}

void Agent::discard_pending_steers(std::string_view session_id) {
  const auto queue = pending_steers.find(session_id);
  if (!queue) return;
  std::lock_guard lock(queue->mu);
  queue->messages.clear();
}

void Agent::set_goal(std::optional<std::string> value) {
  std::lock_guard lock(goal.mu);
  goal.text = std::move(value);
}

void Agent::set_grind(std::optional<std::string> value) {
  std::lock_guard lock(grind.mu);
  grind.text = std::move(value);
}

}  // namespace nuvex::agents
