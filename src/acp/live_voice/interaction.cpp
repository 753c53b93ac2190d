#include "acp/live_voice/interaction.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/uuid.hpp"

namespace nuvex::acp::live_voice {

namespace {

using conversation::Message;
using conversation::Role;
namespace event = providers::live::connection_event;

// Every stop of the provider is bounded; only a pending main-agent run is
// awaited without a limit at the end.
constexpr auto kProviderStopLimit = std::chrono::seconds(20);

constexpr std::string_view kCouldNotStart = "Nuvex couldn't start the task.";

}  // namespace

LiveVoiceInteraction::LiveVoiceInteraction(std::shared_ptr<providers::live::ProviderConnection> connection,
                                           std::shared_ptr<session::SessionManager> sessions,
                                           TranscriptPublisher publisher, LiveMainAgent main_agent,
                                           LiveVoiceInteractionGuard guard)
    : guard_(std::move(guard)),
      connection_(std::move(connection)),
      sessions_(std::move(sessions)),
      publisher_(std::move(publisher)),
      main_agent_(std::move(main_agent)),
      stop_(guard_->token()) {}

LiveVoiceInteraction::Next LiveVoiceInteraction::next_event() {
  if (stopping_) return connection_->next_event();
  for (;;) {
    if (!stop_seen_ && stop_.is_cancelled()) {
      stop_seen_ = true;
      return StopRequest{};
    }
    if (main_run_ && main_run_->done.is_cancelled()) return MainFinished{main_run_->result.join()};
    base::CancellationToken wake;
    std::optional<base::CancelRegistration> on_stop, on_done;
    if (!stop_seen_) on_stop.emplace(stop_.on_cancel([wake] { wake.cancel(); }));
    if (main_run_) on_done.emplace(main_run_->done.on_cancel([wake] { wake.cancel(); }));
    if (auto ev = connection_->next_event(wake)) return std::move(*ev);
  }
}

bool LiveVoiceInteraction::receive_transcript(const event::Transcript& piece) {
  if (!seen_event_ids_.insert(piece.event_id).second) return true;
  const Role role = piece.direction == providers::live::TranscriptDirection::Input ? Role::User : Role::Assistant;
  auto delta = transcript_.append(role, piece.text, piece.end_ms);
  if (!delta) return true;
  if (publisher_) (*publisher_)(*delta);
  if (auto saved = save_raw_transcript_entries(*sessions_, guard_->session_id(), transcript_); !saved) {
    base::log::warn("live voice: the transcript could not be stored",
                    {{"session_id", guard_->session_id()}, {"error", saved.error().message()}});
    return false;
  }
  return true;
}

bool LiveVoiceInteraction::receive_delegation(const event::Delegation& delegation) {
  if (!seen_event_ids_.insert(delegation.event_id).second) return true;
  if (!seen_delegation_ids_.insert(delegation.delegation_id).second) return true;
  auto context = transcript_.context_for_delegation(delegation.offset_ms);
  if (!context) {
    return send_update(delegation.delegation_id,
                       context.error() == ContextForDelegationError::Stale ? kStalePosition : kNoRequest);
  }
  const std::string instruction = *context + "\n" + std::string(kLiveDelegationRequestSuffix);
  const std::string& session_id = guard_->session_id();

  if (main_run_) {
    auto reply = main_agent_.steer
                     ? main_agent_.steer(session_id, instruction)
                     : base::Expected<std::string, std::string>(std::unexpected(std::string(kCouldNotStart)));
    if (reply) transcript_.mark_delegated(delegation.offset_ms);
    return send_update(delegation.delegation_id, reply ? *reply : reply.error());
  }

  transcript_.finish_current();
  if (auto saved = save_raw_transcript_entries(*sessions_, session_id, transcript_); !saved) return false;
  if (!main_agent_.start) return send_update(delegation.delegation_id, kCouldNotStart);
  auto run = main_agent_.start(session_id, instruction);
  if (!run) return send_update(delegation.delegation_id, run.error());
  base::CancellationToken done;
  auto result = base::spawn([run = std::move(*run), done]() mutable {
    std::string text = run();
    done.cancel();
    return text;
  });
  main_run_.emplace(MainRun{delegation.delegation_id, done, std::move(result)});
  transcript_.mark_delegated(delegation.offset_ms);
  return true;
}

bool LiveVoiceInteraction::handle_main_agent_finished(std::string text) {
  const std::string delegation_id = std::move(main_run_->delegation_id);
  main_run_.reset();
  transcript_.finish_current();
  if (auto saved = save_raw_transcript_entries(*sessions_, guard_->session_id(), transcript_); !saved) return false;
  return send_update(delegation_id, text);
}

bool LiveVoiceInteraction::send_update(const std::string& delegation_id, std::string_view text) {
  auto delivery = connection_->send_delegation_update({delegation_id, bound_delegation_update(text)});
  if (!delivery) {
    base::log::warn("live voice: a delegation update could not be delivered",
                    {{"session_id", guard_->session_id()}, {"error", delivery.error().message()}});
    return false;
  }
  if (*delivery == providers::live::DelegationDelivery::Unconfirmed && publisher_) {
    Message notice = Message::assistant().with_text(kUnconfirmedUpdate);
    notice.id = "msg_live_" + base::uuid_v7();
    notice.metadata.user_visible = true;
    notice.metadata.agent_visible = false;
    (*publisher_)(notice);
  }
  return true;
}

base::Result<void> LiveVoiceInteraction::stop_provider() {
  // The stop runs on the pool so that it can be given up on; the connection
  // stays alive for as long as that task needs it.
  auto stopping = base::spawn([connection = connection_] { return connection->stop(); });
  auto stopped = stopping.join({}, base::deadline_after(kProviderStopLimit));
  if (!stopped) return base::fail("the live voice provider did not stop in time");
  return std::move(*stopped);
}

void LiveVoiceInteraction::stop_provider_after_error() {
  if (stopping_) return;
  (void)stop_provider();
}

void LiveVoiceInteraction::finish(LiveVoiceInteractionCompletion completion) {
  const std::string session_id = guard_->session_id();
  if (main_run_) {
    // The client learns at once that the voice side has ended; the context
    // message is stored only after the run's own messages.
    guard_->completion()->publish(completion);
    (void)main_run_->result.join();
    main_run_.reset();
    (void)save_transcript_and_context_waiting_for_main_agent(*sessions_, session_id, transcript_);
  } else {
    if (auto saved = save_transcript_and_context_waiting_for_main_agent(*sessions_, session_id, transcript_); !saved) {
      base::log::warn("live voice: the transcript could not be stored at the end",
                      {{"session_id", session_id}, {"error", saved.error().message()}});
      completion = LiveVoiceInteractionCompletion::Failed;
    }
    // Published by the guard's release below, once the session is free.
    guard_->record_outcome(completion);
  }
  connection_.reset();
  // The callbacks hold the ACP agent, which holds the service.
  main_agent_ = {};
  publisher_.reset();
  guard_.reset();
}

void LiveVoiceInteraction::run(LiveVoiceInteraction self) {
  std::optional<LiveVoiceInteractionCompletion> end;
  const auto failed = [&] {
    self.stop_provider_after_error();
    end = LiveVoiceInteractionCompletion::Failed;
  };
  while (!end) {
    auto next = self.next_event();
    std::visit(base::Overloaded{
                   [&](StopRequest) {
                     if (self.stop_provider()) {
                       self.stopping_ = true;
                     } else {
                       end = LiveVoiceInteractionCompletion::Failed;
                     }
                   },
                   [&](MainFinished& finished) {
                     if (!self.handle_main_agent_finished(std::move(finished.text))) failed();
                   },
                   [&](providers::live::ProviderConnectionEvent& ev) {
                     std::visit(base::Overloaded{
                                    [&](const event::Transcript& piece) {
                                      if (!self.receive_transcript(piece)) failed();
                                    },
                                    [&](const event::Delegation& delegation) {
                                      if (self.stopping_) return;
                                      if (!self.receive_delegation(delegation)) failed();
                                    },
                                    [&](const event::Ended&) {
                                      end = self.stopping_ ? LiveVoiceInteractionCompletion::Stopped
                                                           : LiveVoiceInteractionCompletion::Failed;
                                    },
                                    [&](const auto&) { failed(); },
                                },
                                ev);
                   },
               },
               next);
  }
  self.finish(*end);
}

base::Expected<void, std::string> ConfiguredLiveVoiceService::provider_refusal() const {
  auto provider = factory_();
  if (!provider) return std::unexpected(std::move(provider).error());
  return {};
}

base::Expected<StartedLiveInteraction, LiveVoiceErrorKind> ConfiguredLiveVoiceService::start_interaction(
    LiveVoiceInteractionGuard guard, WebRtcOffer offer, TranscriptPublisher publisher, LiveMainAgent main_agent,
    std::shared_ptr<session::SessionManager> sessions, const base::CancellationToken& token) {
  // Every failure below drops the guard, which frees the session and
  // publishes the failure.
  if (!sessions) return std::unexpected(LiveVoiceErrorKind::Unavailable);
  auto session = sessions->get_session(guard.session_id(), true, token);
  if (!session) return std::unexpected(LiveVoiceErrorKind::Unavailable);
  auto provider = factory_();
  if (!provider || session->nuvex_mode != conversation::NuvexMode::Auto)
    return std::unexpected(LiveVoiceErrorKind::Unavailable);
  auto input = bound_live_voice_input(session->conversation ? live_voice_input_messages(*session->conversation)
                                                            : std::vector<providers::live::LiveVoiceInputMessage>{});
  if (guard.token().is_cancelled() || token.is_cancelled()) return std::unexpected(LiveVoiceErrorKind::Unavailable);

  auto provider_offer = providers::live::WebRtcOffer::create(offer.sdp());
  if (!provider_offer) return std::unexpected(LiveVoiceErrorKind::Unavailable);
  auto started = (*provider)->start(*provider_offer, input);
  if (!started) {
    base::log::warn("live voice: the provider could not start",
                    {{"session_id", guard.session_id()}, {"error", started.error().message()}});
    return std::unexpected(LiveVoiceErrorKind::StartFailed);
  }

  StartedLiveInteraction out{guard.interaction_id(), started->answer.sdp(), guard.completion()};
  LiveVoiceInteraction interaction(std::move(started->connection), std::move(sessions), std::move(publisher),
                                   std::move(main_agent), std::move(guard));
  std::thread([interaction = std::move(interaction)]() mutable {
    LiveVoiceInteraction::run(std::move(interaction));
  }).detach();
  return out;
}

}  // namespace nuvex::acp::live_voice

namespace nuvex::acp {

std::shared_ptr<LiveVoiceService> LiveVoiceService::from_config(
    std::shared_ptr<execution::ActiveRunRegistry> active_runs) {
  return std::make_shared<live_voice::ConfiguredLiveVoiceService>(std::move(active_runs),
                                                                  live_voice::configured_live_voice);
}

}  // namespace nuvex::acp
