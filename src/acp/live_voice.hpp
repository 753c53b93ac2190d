#pragma once

// The process-wide live voice service the ACP agents share: which sessions
// may talk live, the reservation that marks a session's live run, the table
// of running interactions (one per session) and how an interaction ends.
// The realtime side (the voice provider, WebRTC, the interaction loop) is a
// subclass's `start_interaction`; the service of the settings is in
// live_voice/interaction.hpp.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/execution/active_run.hpp"
#include "core/session/session_manager.hpp"
#include "jsonrpc/peer.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::acp {

enum class LiveVoiceErrorKind { Unavailable, StartFailed, StopFailed };
enum class LiveVoiceInteractionCompletion { Stopped, Failed };

// How an interaction ended, published once; every holder may wait for it.
class LiveVoiceCompletionChannel {
 public:
  // The first value wins; later ones are dropped.
  void publish(LiveVoiceInteractionCompletion completion);
  // Nothing more will be published.
  void close();
  bool has_value() const;
  // The value, or none once the channel is closed without one. Cancelled or
  // past `deadline`: none as well.
  std::optional<LiveVoiceInteractionCompletion> wait(const base::CancellationToken& token = {},
                                                     base::Deadline deadline = {}) const;
  // Whether a value came or the channel closed by then.
  bool settled_within(std::chrono::milliseconds wait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<LiveVoiceInteractionCompletion> value_;
  bool closed_ = false;
};
using LiveVoiceCompletion = std::shared_ptr<LiveVoiceCompletionChannel>;

// The completion, or none when the channel closed without one.
std::optional<LiveVoiceInteractionCompletion> wait_for_completion(const LiveVoiceCompletion& completion);

// An SDP offer of 1 to 262,144 bytes.
class WebRtcOffer {
 public:
  static constexpr std::size_t kMaxBytes = 0x40000;
  static std::optional<WebRtcOffer> create(std::string sdp);
  const std::string& sdp() const { return sdp_; }

 private:
  explicit WebRtcOffer(std::string sdp) : sdp_(std::move(sdp)) {}
  std::string sdp_;
};

// Where the interaction sends what is said, as messages of the session.
using TranscriptPublisher = std::shared_ptr<const std::function<void(const conversation::Message&)>>;

// What the interaction hands to the session's agent. `start` runs when no
// delegated run is in progress and gives the run (nothing happens until it
// is called; it returns the text the voice model speaks) or a refusal text;
// `steer` adds an instruction to the run in progress and gives a success or
// a failure text.
struct LiveMainAgent {
  using DelegatedRun = std::move_only_function<std::string()>;
  std::function<base::Expected<DelegatedRun, std::string>(std::string session_id, std::string instruction)> start;
  std::function<base::Expected<std::string, std::string>(std::string session_id, std::string instruction)> steer;
};

// The sentence after the conversation context in every instruction.
inline constexpr std::string_view kLiveDelegationRequestSuffix =
    "Based on this conversation, identify and complete the user's request.";

// The ACP error of a live voice failure: -32602 "Live voice is
// unavailable", -32603 "Live voice could not start" / "Live voice could not
// stop cleanly".
jsonrpc::ErrorObject map_live_voice_error(LiveVoiceErrorKind kind);

class LiveVoiceService;

// One session's reservation, from `reserve_interaction` on; the interaction
// owns it once started. Dropped, it removes the session's table entry if it
// is still this interaction's, ends the session's live run, publishes a
// completion if none was (stopped when it was stopped, failed otherwise),
// cancels the interaction and, last, marks it finished.
class LiveVoiceInteractionGuard {
 public:
  LiveVoiceInteractionGuard(LiveVoiceInteractionGuard&&) noexcept = default;
  LiveVoiceInteractionGuard& operator=(LiveVoiceInteractionGuard&&) noexcept = default;
  LiveVoiceInteractionGuard(const LiveVoiceInteractionGuard&) = delete;
  LiveVoiceInteractionGuard& operator=(const LiveVoiceInteractionGuard&) = delete;
  ~LiveVoiceInteractionGuard();

  const std::string& session_id() const;
  const std::string& interaction_id() const;
  // Cancelled when the interaction is to stop (stop request, closed client).
  const base::CancellationToken& token() const;
  const LiveVoiceCompletion& completion() const;
  // What the release publishes, after the session's live run has ended, so
  // that a client told of the end finds the session free.
  void record_outcome(LiveVoiceInteractionCompletion outcome);

 private:
  friend class LiveVoiceService;
  struct State;
  explicit LiveVoiceInteractionGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct StartedLiveInteraction {
  std::string interaction_id;
  std::string answer_sdp;
  LiveVoiceCompletion completion;
};

class LiveVoiceService : public std::enable_shared_from_this<LiveVoiceService> {
 public:
  virtual ~LiveVoiceService() = default;

  // Whether live voice can be offered for the session (or at all when none is
  // given); the refusal is a text for the client: the provider's own
  // refusal, then "Live voice requires Autonomous mode" unless `mode` is
  // auto, then "Live voice is unavailable while this session is busy".
  base::Expected<void, std::string> eligible_provider(std::optional<std::string_view> session_id,
                                                      conversation::NuvexMode mode) const;
  // Checks eligibility again, marks the session's live run and enters the
  // interaction ("live_" and a UUID v7) in the table.
  base::Expected<LiveVoiceInteractionGuard, LiveVoiceErrorKind> reserve_interaction(std::string_view session_id,
                                                                                    conversation::NuvexMode mode);
  // Starts the realtime side and the interaction, which from then on owns
  // `guard`. `token` is the caller's: cancelled while starting, the start
  // gives up (and the reservation goes with `guard`).
  virtual base::Expected<StartedLiveInteraction, LiveVoiceErrorKind> start_interaction(
      LiveVoiceInteractionGuard guard, WebRtcOffer offer, TranscriptPublisher publisher, LiveMainAgent main_agent,
      std::shared_ptr<session::SessionManager> sessions, const base::CancellationToken& token);
  // Under the table lock: when the session's interaction is `interaction_id`,
  // cancels it and gives its completion to wait for; none otherwise.
  std::optional<LiveVoiceCompletion> cancel_interaction(std::string_view session_id, std::string_view interaction_id);

  // The interaction's provider stop is bounded to 20 s; the rest is its
  // final save and the end of a delegated run cancelled alongside.
  static constexpr std::chrono::milliseconds kSessionStopWait = std::chrono::seconds(30);
  // Asks the session's interaction, whichever it is, to stop and waits until
  // it has let its reservation go, so that nothing it stores comes after
  // what the caller does next. The interaction bounds its own stopping;
  // `wait` only keeps a stuck one from holding the caller for ever. True
  // when the session has no interaction left (none to begin with, or it
  // ended); false when the wait was given up (`token` cancelled, or `wait`
  // passed).
  bool stop_session_interaction(std::string_view session_id, const base::CancellationToken& token = {},
                                std::chrono::milliseconds wait = kSessionStopWait);

  // The service the settings describe, sharing `active_runs` with the agents.
  static std::shared_ptr<LiveVoiceService> from_config(std::shared_ptr<execution::ActiveRunRegistry> active_runs);

 protected:
  explicit LiveVoiceService(std::shared_ptr<execution::ActiveRunRegistry> active_runs);
  // Whether a realtime provider is there: "Live voice provider is not
  // configured" or "Live voice is disabled" when not.
  virtual base::Expected<void, std::string> provider_refusal() const;

  struct Control {
    std::string interaction_id;
    base::CancellationToken token;
    base::CancellationToken finished;
    LiveVoiceCompletion completion;
  };
  struct Table {
    std::mutex mu;
    std::map<std::string, Control, std::less<>> entries;
  };

  std::shared_ptr<execution::ActiveRunRegistry> active_runs_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

struct LiveVoiceInteractionGuard::State {
  std::string session_id;
  std::string interaction_id;
  base::CancellationToken token;
  // Cancelled once the reservation is gone, the interaction's last act.
  base::CancellationToken finished;
  LiveVoiceCompletion completion;
  // Takes the entry out of the table and ends the live run; run once.
  std::function<void()> release;
  std::optional<LiveVoiceInteractionCompletion> outcome;
};

inline const std::string& LiveVoiceInteractionGuard::session_id() const { return state_->session_id; }
inline const std::string& LiveVoiceInteractionGuard::interaction_id() const { return state_->interaction_id; }
inline const base::CancellationToken& LiveVoiceInteractionGuard::token() const { return state_->token; }
inline const LiveVoiceCompletion& LiveVoiceInteractionGuard::completion() const { return state_->completion; }
inline void LiveVoiceInteractionGuard::record_outcome(LiveVoiceInteractionCompletion outcome) {
  state_->outcome = outcome;
}

}  // namespace nuvex::acp
