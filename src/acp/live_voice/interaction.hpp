#pragma once

// The loop between one started realtime voice connection and the session's
// main agent: it records and shows what is said, hands delegated work to
// the main agent with the conversation as context, reads its progress and
// results back to the voice model, and ends when stopped or when the
// connection ends. One thread per interaction; the delegated run runs on
// the task pool and its result comes back to that thread.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acp/live_voice.hpp"
#include "acp/live_voice/configured.hpp"
#include "acp/live_voice/transcript.hpp"
#include "base/cancellation.hpp"
#include "base/task_pool.hpp"
#include "core/session/session_manager.hpp"
#include "providers/live/live_voice_provider.hpp"

namespace nuvex::acp::live_voice {

inline constexpr std::string_view kStalePosition = "The delegated conversation position is stale.";
inline constexpr std::string_view kNoRequest = "I couldn't identify a request to complete.";
inline constexpr std::string_view kUnconfirmedUpdate =
    "I couldn't confirm that the latest delegated update reached this voice conversation. Please ask me to share it "
    "again.";

class LiveVoiceInteraction {
 public:
  LiveVoiceInteraction(std::shared_ptr<providers::live::ProviderConnection> connection,
                       std::shared_ptr<session::SessionManager> sessions, TranscriptPublisher publisher,
                       LiveMainAgent main_agent, LiveVoiceInteractionGuard guard);

  // Runs until the interaction has ended; the guard goes with it.
  static void run(LiveVoiceInteraction interaction);

 private:
  struct MainRun {
    std::string delegation_id;
    base::CancellationToken done;
    base::JoinHandle<std::string> result;
  };
  struct StopRequest {};
  struct MainFinished {
    std::string text;
  };
  using Next = std::variant<StopRequest, MainFinished, providers::live::ProviderConnectionEvent>;

  Next next_event();
  // False when the interaction must end as failed.
  bool receive_transcript(const providers::live::connection_event::Transcript& piece);
  bool receive_delegation(const providers::live::connection_event::Delegation& delegation);
  bool handle_main_agent_finished(std::string text);
  bool send_update(const std::string& delegation_id, std::string_view text);
  base::Result<void> stop_provider();
  void stop_provider_after_error();
  void finish(LiveVoiceInteractionCompletion completion);

  LiveTranscript transcript_;
  std::optional<LiveVoiceInteractionGuard> guard_;
  std::optional<MainRun> main_run_;
  std::shared_ptr<providers::live::ProviderConnection> connection_;
  std::set<std::string, std::less<>> seen_event_ids_;
  std::set<std::string, std::less<>> seen_delegation_ids_;
  std::shared_ptr<session::SessionManager> sessions_;
  TranscriptPublisher publisher_;
  LiveMainAgent main_agent_;
  base::CancellationToken stop_;
  bool stop_seen_ = false;
  bool stopping_ = false;
};

// A live voice service whose realtime side comes from `factory`, asked
// afresh at every check and start.
class ConfiguredLiveVoiceService final : public LiveVoiceService {
 public:
  ConfiguredLiveVoiceService(std::shared_ptr<execution::ActiveRunRegistry> active_runs,
                             LiveVoiceProviderFactory factory)
      : LiveVoiceService(std::move(active_runs)), factory_(std::move(factory)) {}

  base::Expected<StartedLiveInteraction, LiveVoiceErrorKind> start_interaction(
      LiveVoiceInteractionGuard guard, WebRtcOffer offer, TranscriptPublisher publisher, LiveMainAgent main_agent,
      std::shared_ptr<session::SessionManager> sessions, const base::CancellationToken& token) override;

 protected:
  base::Expected<void, std::string> provider_refusal() const override;

 private:
  LiveVoiceProviderFactory factory_;
};

}  // namespace nuvex::acp::live_voice
