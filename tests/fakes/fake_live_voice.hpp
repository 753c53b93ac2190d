#pragma once

// A live voice service with a scripted realtime side, on the real
// reservation and interaction table of `acp::LiveVoiceService`.
//
//   auto voice = std::make_shared<fakes::FakeLiveVoice>(runs);
//   voice->interaction = [](fakes::FakeLiveVoice::Interaction& live) {
//     live.publish(Message::assistant().with_text("hello"));
//     auto run = live.main_agent.start(live.session_id, "do it");
//     if (run) live.results.push_back((*run)());
//   };
//
// Eligibility refuses with `refusal` when set. `start_interaction` fails
// with `start_error` when set; with `hold_start` it waits until the caller's
// token is cancelled and then fails. Otherwise the interaction runs
// `interaction` on a thread of its own, then waits until it is stopped
// (its token cancelled) unless `end_by_itself` is set, and publishes
// `outcome` before it lets the reservation go.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acp/live_voice.hpp"
#include "core/execution/active_run.hpp"

namespace nuvex::fakes {

class FakeLiveVoice final : public acp::LiveVoiceService {
 public:
  struct Interaction {
    std::string session_id;
    std::string interaction_id;
    base::CancellationToken token;
    acp::TranscriptPublisher publisher;
    acp::LiveMainAgent main_agent;
    // What the delegated runs and the steer calls answered, in order.
    std::vector<std::string> results;

    void publish(const conversation::Message& message) const { (*publisher)(message); }
  };

  explicit FakeLiveVoice(std::shared_ptr<execution::ActiveRunRegistry> runs) : LiveVoiceService(std::move(runs)) {}
  ~FakeLiveVoice() override {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::optional<std::string> refusal;
  std::optional<acp::LiveVoiceErrorKind> start_error;
  bool hold_start = false;
  bool end_by_itself = false;
  acp::LiveVoiceInteractionCompletion outcome = acp::LiveVoiceInteractionCompletion::Stopped;
  std::function<void(Interaction&)> interaction;

  base::Expected<acp::StartedLiveInteraction, acp::LiveVoiceErrorKind> start_interaction(
      acp::LiveVoiceInteractionGuard guard, acp::WebRtcOffer offer, acp::TranscriptPublisher publisher,
      acp::LiveMainAgent main_agent, std::shared_ptr<session::SessionManager>,
      const base::CancellationToken& token) override {
    {
      std::lock_guard lk(mu_);
      offers_.push_back(offer.sdp());
    }
    if (hold_start) {
      token.wait();
      return std::unexpected(acp::LiveVoiceErrorKind::Unavailable);
    }
    if (start_error) return std::unexpected(*start_error);
    acp::StartedLiveInteraction started{guard.interaction_id(), "v=0 answer", guard.completion()};
    auto live = std::make_shared<Interaction>();
    live->session_id = guard.session_id();
    live->interaction_id = guard.interaction_id();
    live->token = guard.token();
    live->publisher = std::move(publisher);
    live->main_agent = std::move(main_agent);
    std::lock_guard lk(mu_);
    live_ = live;
    threads_.emplace_back([this, live, guard = std::move(guard)]() mutable {
      if (interaction) interaction(*live);
      if (!end_by_itself) live->token.wait();
      // The callbacks hold the ACP agent, which holds this service.
      live->main_agent = {};
      live->publisher.reset();
      guard.completion()->publish(outcome);
      { auto released = std::move(guard); }
      std::lock_guard lk2(mu_);
      finished_ = true;
      changed_.notify_all();
    });
    return started;
  }

  // The last interaction started, once its thread let its reservation go.
  std::shared_ptr<Interaction> finished_interaction(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, wait, [&] { return finished_; });
    return finished_ ? live_ : nullptr;
  }
  std::vector<std::string> offers() const {
    std::lock_guard lk(mu_);
    return offers_;
  }

 protected:
  base::Expected<void, std::string> provider_refusal() const override {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<std::string> offers_;
  std::shared_ptr<Interaction> live_;
  bool finished_ = false;
};

}  // namespace nuvex::fakes
