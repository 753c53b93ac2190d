#include "core/agents/tool_confirmation_coordinator.hpp"

#include <algorithm>
#include <utility>

#include "core/agents/extension_manager/lease.hpp"

namespace nuvex::agents {

ActiveTurnGuard& ActiveTurnGuard::operator=(ActiveTurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

void ActiveTurnGuard::release() {
  if (auto lease = std::exchange(lease_, nullptr)) lease->release();
  if (auto state = std::exchange(state_, nullptr)) state->end_turn();
}

base::Result<ActiveTurnGuard> SessionToolConfirmationState::try_start_turn() {
  bool expected = false;
  if (!turn_active_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    return base::fail("session already has an active turn");
  }
  return ActiveTurnGuard(shared_from_this());
}

void SessionToolConfirmationState::end_turn() {
  bool paused;
  {
    std::lock_guard lock(confirmations_mu_);
    paused = !confirmations_.empty();
  }
  if (!paused) clear_extension_lease();
  turn_active_.store(false, std::memory_order_release);
}

void SessionToolConfirmationState::start_new_turn() {
  clear_confirmations();
  clear_extension_lease();
}

void SessionToolConfirmationState::register_request(const std::string& request_id) {
  std::lock_guard lock(confirmations_mu_);
  confirmations_.try_emplace(request_id);
}

bool SessionToolConfirmationState::contains_request(const std::string& request_id) const {
  std::lock_guard lock(confirmations_mu_);
  return confirmations_.contains(request_id);
}

std::optional<ConfirmationAnswer> SessionToolConfirmationState::answer(const std::string& request_id) const {
  std::lock_guard lock(confirmations_mu_);
  auto it = confirmations_.find(request_id);
  if (it == confirmations_.end()) return std::nullopt;
  return it->second;
}

base::Result<void> SessionToolConfirmationState::record_answer(const std::string& request_id,
                                                               ConfirmationAnswer answer) {
  {
    std::lock_guard lock(confirmations_mu_);
    auto it = confirmations_.find(request_id);
    if (it == confirmations_.end()) return base::fail("tool confirmation request is no longer active");
    if (it->second) return base::fail("tool confirmation request was already answered");
    it->second = std::move(answer);
  }
  answered_.notify_all();
  return {};
}

void SessionToolConfirmationState::clear_confirmations() {
  {
    std::lock_guard lock(confirmations_mu_);
    confirmations_.clear();
    ++generation_;
  }
  answered_.notify_all();
}

void SessionToolConfirmationState::set_extension_lease(Lease lease) {
  std::lock_guard lock(lease_mu_);
  lease_.swap(lease);
  // The lease replaced goes with `lease` once the lock is released: ending
  // what it holds may wait.
}

SessionToolConfirmationState::Lease SessionToolConfirmationState::extension_lease() const {
  std::lock_guard lock(lease_mu_);
  return lease_;
}

void SessionToolConfirmationState::clear_extension_lease() {
  Lease dropped;
  std::lock_guard lock(lease_mu_);
  dropped.swap(lease_);
}

base::Result<bool> SessionToolConfirmationState::wait_for_all_confirmation_answers(
    const base::CancellationToken& token) {
  std::unique_lock lock(confirmations_mu_);
  const std::uint64_t generation = generation_;
  auto all_answered = [&] {
    if (generation_ != generation) return true;
    return !confirmations_.empty() &&
           std::ranges::all_of(confirmations_, [](const auto& entry) { return entry.second.has_value(); });
  };
  if (!base::cancellable_wait(lock, answered_, token, {}, all_answered)) {
    return std::unexpected(base::cancelled_error("state-machine turn cancelled"));
  }
  if (generation_ != generation) return false;
  return std::ranges::any_of(confirmations_,
                             [](const auto& entry) { return entry.second && entry.second->as_decided() != nullptr; });
}

std::shared_ptr<SessionToolConfirmationState> ToolConfirmationCoordinator::session(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& state = sessions_[session_id];
  if (!state) state = std::make_shared<SessionToolConfirmationState>();
  return state;
}

}  // namespace nuvex::agents
