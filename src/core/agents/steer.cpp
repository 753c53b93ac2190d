#include "core/agents/agent.hpp"

namespace nuvex::agents {

// The session map's lock and a queue's lock are never held together: each
// operation looks the queue up first, then the queue locks itself.

void Agent::steer(std::string_view session_id, conversation::Message message) {
  pending_steers_.for_session(session_id)->push(std::move(message));
}

bool Agent::has_pending_steers(std::string_view session_id) const {
  const auto queue = pending_steers_.find(session_id);
  return queue && !queue->empty();
}

void Agent::discard_pending_steers(std::string_view session_id) {
  if (const auto queue = pending_steers_.find(session_id)) queue->clear();
}

std::vector<conversation::Message> Agent::take_pending_steers(std::string_view session_id) {
  const auto queue = pending_steers_.find(session_id);
  return queue ? queue->drain() : std::vector<conversation::Message>{};
}

void Agent::add_user_notice(std::string_view session_id, conversation::Message notice) {
  user_notices_.for_session(session_id)->push(std::move(notice));
}

std::vector<conversation::Message> Agent::take_user_notices(std::string_view session_id) {
  const auto queue = user_notices_.find(session_id);
  return queue ? queue->drain() : std::vector<conversation::Message>{};
}

std::optional<std::string> Agent::goal() const {
  std::lock_guard lock(goal_mu_);
  return goal_;
}

void Agent::set_goal(std::optional<std::string> value) {
  std::lock_guard lock(goal_mu_);
  goal_ = std::move(value);
}

std::optional<std::string> Agent::grind() const {
  std::lock_guard lock(goal_mu_);
  return grind_;
}

void Agent::set_grind(std::optional<std::string> value) {
  std::lock_guard lock(goal_mu_);
  grind_ = std::move(value);
}

}  // namespace nuvex::agents
