#include "acp/live_voice.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace nuvex::acp {

// ---- completion ----

void LiveVoiceCompletionChannel::publish(LiveVoiceInteractionCompletion completion) {
  {
    std::lock_guard lk(mu_);
    if (value_ || closed_) return;
    value_ = completion;
  }
  changed_.notify_all();
}

void LiveVoiceCompletionChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool LiveVoiceCompletionChannel::has_value() const {
  std::lock_guard lk(mu_);
  return value_.has_value();
}

std::optional<LiveVoiceInteractionCompletion> LiveVoiceCompletionChannel::wait(const base::CancellationToken& token,
                                                                               base::Deadline deadline) const {
  // The token's cancel wakes this wait through the condition variable.
  auto wake = token.on_cancel([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  const auto settled = [&] { return value_ || closed_ || token.is_cancelled(); };
  if (deadline) {
    changed_.wait_until(lk, *deadline, settled);
  } else {
    changed_.wait(lk, settled);
  }
  return value_;
}

bool LiveVoiceCompletionChannel::settled_within(std::chrono::milliseconds wait) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, wait, [&] { return value_ || closed_; });
}

std::optional<LiveVoiceInteractionCompletion> wait_for_completion(const LiveVoiceCompletion& completion) {
  if (!completion) return std::nullopt;
  return completion->wait();
}

std::optional<WebRtcOffer> WebRtcOffer::create(std::string sdp) {
  if (sdp.empty() || sdp.size() > kMaxBytes) return std::nullopt;
  return WebRtcOffer(std::move(sdp));
}

// ---- reservation ----

LiveVoiceInteractionGuard::~LiveVoiceInteractionGuard() {
  if (!state_) return;
  if (state_->release) std::exchange(state_->release, nullptr)();
  state_->completion->publish(state_->outcome.value_or(
      state_->token.is_cancelled() ? LiveVoiceInteractionCompletion::Stopped : LiveVoiceInteractionCompletion::Failed));
  state_->token.cancel();
  state_->finished.cancel();
}

LiveVoiceService::LiveVoiceService(std::shared_ptr<execution::ActiveRunRegistry> active_runs)
    : active_runs_(std::move(active_runs)) {}

base::Expected<void, std::string> LiveVoiceService::provider_refusal() const {
  return std::unexpected(std::string("Live voice provider is not configured"));
}

base::Expected<void, std::string> LiveVoiceService::eligible_provider(std::optional<std::string_view> session_id,
                                                                      conversation::NuvexMode mode) const {
  if (auto provider = provider_refusal(); !provider) return provider;
  if (mode != conversation::NuvexMode::Auto) return std::unexpected(std::string("Live voice requires Autonomous mode"));
  if (session_id && active_runs_ && active_runs_->is_active(*session_id))
    return std::unexpected(std::string("Live voice is unavailable while this session is busy"));
  return {};
}

base::Expected<LiveVoiceInteractionGuard, LiveVoiceErrorKind> LiveVoiceService::reserve_interaction(
    std::string_view session_id, conversation::NuvexMode mode) {
  if (!eligible_provider(session_id, mode)) return std::unexpected(LiveVoiceErrorKind::Unavailable);
  if (!active_runs_ || !active_runs_->start_live(session_id)) return std::unexpected(LiveVoiceErrorKind::Unavailable);

  auto state = std::make_shared<LiveVoiceInteractionGuard::State>();
  state->session_id = std::string(session_id);
  state->interaction_id = "live_" + base::uuid_v7();
  state->completion = std::make_shared<LiveVoiceCompletionChannel>();
  {
    std::lock_guard lk(table_->mu);
    table_->entries.insert_or_assign(state->session_id,
                                     Control{state->interaction_id, state->token, state->finished, state->completion});
  }
  std::weak_ptr<Table> table = table_;
  state->release = [table, runs = active_runs_, session = state->session_id, id = state->interaction_id] {
    if (auto t = table.lock()) {
      std::lock_guard lk(t->mu);
      if (auto it = t->entries.find(session); it != t->entries.end() && it->second.interaction_id == id)
        t->entries.erase(it);
    }
    if (runs) runs->finish_live(session);
  };
  return LiveVoiceInteractionGuard(std::move(state));
}

base::Expected<StartedLiveInteraction, LiveVoiceErrorKind> LiveVoiceService::start_interaction(
    LiveVoiceInteractionGuard, WebRtcOffer, TranscriptPublisher, LiveMainAgent,
    std::shared_ptr<session::SessionManager>, const base::CancellationToken&) {
  // No realtime provider: the reservation goes with the guard.
  return std::unexpected(LiveVoiceErrorKind::Unavailable);
}

std::optional<LiveVoiceCompletion> LiveVoiceService::cancel_interaction(std::string_view session_id,
                                                                        std::string_view interaction_id) {
  std::lock_guard lk(table_->mu);
  auto it = table_->entries.find(session_id);
  if (it == table_->entries.end() || it->second.interaction_id != interaction_id) return std::nullopt;
  it->second.token.cancel();
  return it->second.completion;
}

bool LiveVoiceService::stop_session_interaction(std::string_view session_id, const base::CancellationToken& token,
                                                std::chrono::milliseconds wait) {
  base::CancellationToken finished;
  {
    std::lock_guard lk(table_->mu);
    auto it = table_->entries.find(session_id);
    if (it == table_->entries.end()) return true;
    it->second.token.cancel();
    finished = it->second.finished;
  }
  auto woken = token.child_with_deadline(base::deadline_after(wait));
  auto on_end = finished.on_cancel([woken] { woken.cancel(); });
  woken.wait();
  if (finished.is_cancelled()) return true;
  base::log::warn("live voice: the interaction did not end when stopped", {{"session_id", std::string(session_id)}});
  return false;
}

}  // namespace nuvex::acp
