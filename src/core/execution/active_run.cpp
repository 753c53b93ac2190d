#include "core/execution/active_run.hpp"

#include <utility>

namespace nuvex::execution {

base::Expected<void, RunConflict> ActiveRunRegistry::start_prompt_run(std::string_view session_id, std::string run_id,
                                                                      base::CancellationToken cancel_token,
                                                                      std::shared_ptr<agents::Agent> agent) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) {
    if (it->second.agent_run)
      return std::unexpected(RunConflict{RunConflict::Kind::Busy, it->second.agent_run->run_id});
    if (it->second.live) return std::unexpected(RunConflict{RunConflict::Kind::LiveActive, {}});
  } else {
    it = sessions_.emplace(std::string(session_id), SessionRunState{}).first;
  }
  it->second = SessionRunState{ActiveRun{std::move(run_id), std::move(cancel_token), std::move(agent)}, false};
  return {};
}

bool ActiveRunRegistry::start_live(std::string_view session_id) {
  std::lock_guard lock(mu_);
  return sessions_.try_emplace(std::string(session_id), SessionRunState{std::nullopt, true}).second;
}

base::Expected<void, RunConflict> ActiveRunRegistry::start_live_delegation(std::string_view session_id,
                                                                           std::string run_id,
                                                                           base::CancellationToken cancel_token,
                                                                           std::shared_ptr<agents::Agent> agent) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::unexpected(RunConflict{RunConflict::Kind::NotLive, {}});
  if (it->second.agent_run) return std::unexpected(RunConflict{RunConflict::Kind::Busy, it->second.agent_run->run_id});
  it->second.agent_run = ActiveRun{std::move(run_id), std::move(cancel_token), std::move(agent)};
  return {};
}

void ActiveRunRegistry::finish_live(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  it->second.live = false;
  if (!it->second.agent_run) sessions_.erase(it);
}

std::shared_ptr<agents::Agent> ActiveRunRegistry::remove_agent_run(std::string_view session_id,
                                                                   std::string_view run_id) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.agent_run || it->second.agent_run->run_id != run_id) return nullptr;
  auto agent = std::move(it->second.agent_run->agent);
  it->second.agent_run.reset();
  if (!it->second.live) sessions_.erase(it);
  return agent;
}

void ActiveRunRegistry::cancel_agent_run(std::string_view session_id) {
  // A cancel runs the token's callbacks, which must not run under the lock.
  if (auto token = agent_cancel_token(session_id)) token->cancel();
}

std::optional<base::CancellationToken> ActiveRunRegistry::agent_cancel_token(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.agent_run) return std::nullopt;
  return it->second.agent_run->cancel_token;
}

std::optional<RegisteredRun> ActiveRunRegistry::agent_run(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.agent_run) return std::nullopt;
  return RegisteredRun{it->second.agent_run->run_id, it->second.agent_run->agent};
}

bool ActiveRunRegistry::is_active(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(session_id);
}

}  // namespace nuvex::execution
