#include "acp/live_voice/interaction.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "acp/agent.hpp"
#include "acp/sessions/close_delete.hpp"
#include "base/oneshot.hpp"
#include "core/agents/agent_fixture.hpp"

namespace nuvex::acp::live_voice {
namespace {

using conversation::Message;
using conversation::Role;
using namespace std::chrono_literals;
namespace live = providers::live;
namespace ev = providers::live::connection_event;

// A voice connection whose events the test pushes and whose updates and
// stop it records; `stop` ends the connection unless told to fail.
struct FakeConnectionState {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<live::ProviderConnectionEvent> events;
  std::vector<live::DelegationUpdate> updates;
  std::deque<base::Result<live::DelegationDelivery>> deliveries;
  bool stopped = false;
  bool fail_stop = false;
  // Runs as the provider is stopped, before it reports its end.
  std::function<void()> on_stop;

  void push(live::ProviderConnectionEvent e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  std::vector<live::DelegationUpdate> wait_updates(std::size_t n) {
    std::unique_lock lk(mu);
    changed.wait_for(lk, 20s, [&] { return updates.size() >= n; });
    return updates;
  }
};

class FakeConnection final : public live::ProviderConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeConnectionState> state) : state_(std::move(state)) {}
  live::ProviderConnectionEvent next_event() override { return *next_event(base::CancellationToken()); }
  std::optional<live::ProviderConnectionEvent> next_event(const base::CancellationToken& wake) override {
    auto reg = wake.on_cancel([this] {
      std::lock_guard lk(state_->mu);
      state_->changed.notify_all();
    });
    std::unique_lock lk(state_->mu);
    state_->changed.wait(lk, [&] { return !state_->events.empty() || wake.is_cancelled(); });
    if (state_->events.empty()) return std::nullopt;
    auto e = std::move(state_->events.front());
    state_->events.pop_front();
    return e;
  }
  base::Result<live::DelegationDelivery> send_delegation_update(const live::DelegationUpdate& update) override {
    std::lock_guard lk(state_->mu);
    state_->updates.push_back(update);
    state_->changed.notify_all();
    if (state_->deliveries.empty()) return live::DelegationDelivery::Confirmed;
    auto d = std::move(state_->deliveries.front());
    state_->deliveries.pop_front();
    return d;
  }
  base::Result<void> stop() override {
    if (state_->on_stop) state_->on_stop();
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    if (state_->fail_stop) return base::fail("close not acknowledged");
    state_->events.push_back(ev::Ended{});
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeConnectionState> state_;
};

struct FakeProvider final : live::LiveVoiceProvider {
  std::shared_ptr<FakeConnectionState> state = std::make_shared<FakeConnectionState>();
  std::vector<std::vector<live::LiveVoiceInputMessage>> inputs;
  bool fail = false;
  base::Result<live::StartedVoiceConnection> start(const live::WebRtcOffer&,
                                                   const std::vector<live::LiveVoiceInputMessage>& input) override {
    inputs.push_back(input);
    if (fail) return base::fail("negotiation failed");
    return live::StartedVoiceConnection{*live::WebRtcAnswer::create("v=0 answer"),
                                        std::make_unique<FakeConnection>(state)};
  }
};

std::string text_of(const Message& m) {
  std::string out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out += t->text;
  return out;
}

class LiveVoiceInteractionTest : public agents::testing_support::AgentTest {
 protected:
  void SetUp() override {
    session_ = new_session();
    publisher_ = std::make_shared<const std::function<void(const Message&)>>([this](const Message& m) {
      std::lock_guard lk(mu_);
      shown_.push_back(m);
    });
    main_.start = [this](std::string session_id,
                         std::string instruction) -> base::Expected<LiveMainAgent::DelegatedRun, std::string> {
      std::lock_guard lk(mu_);
      instructions_.push_back(instruction);
      if (refuse_start_) return std::unexpected(std::string("Nuvex is already working on a task."));
      return LiveMainAgent::DelegatedRun([this, session_id] {
        if (hold_run_) release_run_.wait();
        (void)sessions->add_message(session_id, Message::assistant().with_text("main agent's answer"), {});
        return run_result_;
      });
    };
    main_.steer = [this](std::string, std::string instruction) -> base::Expected<std::string, std::string> {
      std::lock_guard lk(mu_);
      steers_.push_back(instruction);
      if (refuse_steer_) return std::unexpected(std::string("The task could not receive the latest instruction."));
      return std::string("The latest instruction was added.");
    };
  }

  void TearDown() override {
    release_run_.cancel();
    service_->stop_session_interaction(session_.id);
    wait_released();
  }

  base::Expected<StartedLiveInteraction, LiveVoiceErrorKind> start(
      conversation::NuvexMode mode = conversation::NuvexMode::Auto) {
    auto guard = service_->reserve_interaction(session_.id, mode);
    if (!guard) return std::unexpected(guard.error());
    return service_->start_interaction(std::move(*guard), *WebRtcOffer::create("v=0 offer"), publisher_, main_,
                                       sessions, {});
  }
  std::optional<LiveVoiceInteractionCompletion> ended(const StartedLiveInteraction& started) {
    return started.completion->wait({}, base::deadline_after(30s));
  }
  // Waits until the reservation is gone, which is the interaction's last act.
  void wait_released() {
    for (int i = 0; i < 3000 && runs_->is_active(session_.id); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(runs_->is_active(session_.id));
  }
  std::vector<Message> stored() {
    auto s = sessions->get_session(session_.id, true, {});
    return s && s->conversation ? s->conversation->messages() : std::vector<Message>{};
  }
  std::vector<Message> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }
  void say(std::string id, std::string text, std::uint64_t end, live::TranscriptDirection d) {
    provider_->state->push(ev::Transcript{std::move(id), std::move(text), 0, end, d});
  }

  std::shared_ptr<execution::ActiveRunRegistry> runs_ = std::make_shared<execution::ActiveRunRegistry>();
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::optional<std::string> refusal_;
  std::shared_ptr<ConfiguredLiveVoiceService> service_ =
      std::make_shared<ConfiguredLiveVoiceService>(runs_, [this]() -> LiveVoiceProviderResult {
        if (refusal_) return std::unexpected(*refusal_);
        return std::shared_ptr<live::LiveVoiceProvider>(provider_);
      });
  session::Session session_;
  TranscriptPublisher publisher_;
  LiveMainAgent main_;
  std::mutex mu_;
  std::vector<Message> shown_;
  std::vector<std::string> instructions_, steers_;
  bool refuse_start_ = false, refuse_steer_ = false, hold_run_ = false;
  base::CancellationToken release_run_;
  std::string run_result_ = "Found 3 files.";
};

constexpr auto In = live::TranscriptDirection::Input;
constexpr auto Out = live::TranscriptDirection::Output;

TEST_F(LiveVoiceInteractionTest, ADelegationRunsOneMainAgentTurnAndItsResultGoesBack) {
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->interaction_id.starts_with("live_"));
  EXPECT_EQ(started->answer_sdp, "v=0 answer");

  say("e1", "please list ", 1000, In);
  say("e2", "the files", 1500, In);
  say("e3", "One moment.", 2000, Out);
  provider_->state->push(ev::Delegation{"e4", "del_1", 1500});
  // The same delegation again, under another event id, and a repeated event.
  provider_->state->push(ev::Delegation{"e5", "del_1", 1500});
  say("e2", "the files", 1500, In);
  auto updates = provider_->state->wait_updates(1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].delegation_id, "del_1");
  EXPECT_EQ(updates[0].content, "Found 3 files.");
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(instructions_.size(), 1u);
    EXPECT_EQ(instructions_[0],
              "Live conversation context:\nUser: please list the files\nBased on this conversation, identify and "
              "complete the user's request.");
  }

  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Stopped);
  wait_released();

  auto deltas = shown();
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].id, deltas[1].id);
  EXPECT_EQ(text_of(deltas[1]), "the files");
  EXPECT_EQ(deltas[2].role, Role::Assistant);

  auto messages = stored();
  ASSERT_EQ(messages.size(), 4u);
  // What was said before the delegation is stored before the run's answer.
  EXPECT_EQ(text_of(messages[0]), "please list the files");
  EXPECT_FALSE(messages[0].metadata.agent_visible);
  EXPECT_EQ(text_of(messages[1]), "One moment.");
  EXPECT_EQ(text_of(messages[2]), "main agent's answer");
  EXPECT_TRUE(messages[3].id->starts_with("msg_live_context_"));
  EXPECT_EQ(text_of(messages[3]), "Live conversation context:\nVoice assistant: One moment.");
  EXPECT_FALSE(messages[3].metadata.user_visible);
}

TEST_F(LiveVoiceInteractionTest, RepliesWithoutARunAndDeliveryOutcomes) {
  provider_->state->deliveries = {live::DelegationDelivery::Unconfirmed, live::DelegationDelivery::Confirmed};
  refuse_start_ = true;
  auto started = start();
  ASSERT_TRUE(started);
  // No user speech yet: nothing to hand over.
  say("a1", "Hello!", 500, Out);
  provider_->state->push(ev::Delegation{"d1", "del_1", 500});
  say("u1", "do the thing", 900, In);
  provider_->state->push(ev::Delegation{"d2", "del_2", 900});
  auto updates = provider_->state->wait_updates(2);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].content, "I couldn't identify a request to complete.");
  EXPECT_EQ(updates[1].content, "Nuvex is already working on a task.");

  // The unconfirmed first update was shown to the user, not stored.
  auto deltas = shown();
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(text_of(deltas[1]), kUnconfirmedUpdate);
  EXPECT_TRUE(deltas[1].id->starts_with("msg_live_"));
  EXPECT_FALSE(deltas[1].metadata.agent_visible);

  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Stopped);
  wait_released();
  for (const auto& m : stored()) EXPECT_NE(text_of(m), kUnconfirmedUpdate);
}

TEST_F(LiveVoiceInteractionTest, ASecondDelegationSteersTheRunAndAStaleOneIsRefused) {
  hold_run_ = true;
  auto started = start();
  ASSERT_TRUE(started);
  say("u1", "list the files", 1000, In);
  provider_->state->push(ev::Delegation{"d1", "del_1", 1000});
  say("u2", "only the headers", 2000, In);
  provider_->state->push(ev::Delegation{"d2", "del_2", 2000});
  provider_->state->push(ev::Delegation{"d3", "del_3", 500});
  auto updates = provider_->state->wait_updates(2);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].content, "The latest instruction was added.");
  EXPECT_EQ(updates[1].content, "The delegated conversation position is stale.");
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(instructions_.size(), 1u);
    ASSERT_EQ(steers_.size(), 1u);
    EXPECT_EQ(steers_[0],
              "Live conversation context:\nUser: only the headers\nBased on this conversation, identify and complete "
              "the user's request.");
  }
  release_run_.cancel();
  updates = provider_->state->wait_updates(3);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].delegation_id, "del_1");
  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Stopped);
}

TEST_F(LiveVoiceInteractionTest, StoppingWithARunPendingEndsAtOnceAndStoresTheContextAfterTheRun) {
  hold_run_ = true;
  auto started = start();
  ASSERT_TRUE(started);
  say("u1", "list the files", 1000, In);
  provider_->state->push(ev::Delegation{"d1", "del_1", 1000});
  say("a1", "Working on it.", 1200, Out);
  for (int i = 0; i < 2000 && shown().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Stopped);
  // The session stays reserved while the run goes on.
  EXPECT_TRUE(runs_->is_active(session_.id));
  release_run_.cancel();
  wait_released();
  auto messages = stored();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(text_of(messages[1]), "main agent's answer");
  EXPECT_EQ(text_of(messages[2]), "Working on it.");
  EXPECT_TRUE(messages[3].id->starts_with("msg_live_context_"));
}

TEST_F(LiveVoiceInteractionTest, EndsWithoutAStopRequestAreFailures) {
  struct Case {
    const char* name;
    std::optional<live::ProviderConnectionEvent> event;
    bool delivery_error;
    bool expect_stop;
  };
  const Case cases[] = {
      {"provider ended by itself", ev::Ended{}, false, false},
      {"provider failed", ev::Failed{}, false, true},
      {"events lost", ev::Lagged{}, false, true},
      {"update not delivered", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<FakeProvider>();
    if (c.delivery_error) provider_->state->deliveries = {base::fail("sideband gone")};
    auto started = start();
    ASSERT_TRUE(started);
    if (c.event) {
      provider_->state->push(*c.event);
    } else {
      say("u1", "hi", 10, In);
      provider_->state->push(ev::Delegation{"d0", "del_0", 5});
    }
    EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Failed);
    wait_released();
    std::lock_guard lk(provider_->state->mu);
    EXPECT_EQ(provider_->state->stopped, c.expect_stop);
  }
}

TEST_F(LiveVoiceInteractionTest, AFailedStopFailsAndStartFailuresFreeTheSession) {
  provider_->state->fail_stop = true;
  auto started = start();
  ASSERT_TRUE(started);
  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Failed);
  wait_released();

  provider_->fail = true;
  EXPECT_EQ(start().error(), LiveVoiceErrorKind::StartFailed);
  EXPECT_FALSE(runs_->is_active(session_.id));
  provider_->fail = false;
  refusal_ = "Live voice is disabled";
  EXPECT_EQ(start().error(), LiveVoiceErrorKind::Unavailable);
  EXPECT_EQ(service_->eligible_provider(session_.id, conversation::NuvexMode::Auto).error(), "Live voice is disabled");
  refusal_.reset();
  EXPECT_EQ(service_->eligible_provider(session_.id, conversation::NuvexMode::Approve).error(),
            "Live voice requires Autonomous mode");
  EXPECT_FALSE(runs_->is_active(session_.id));
}

TEST_F(LiveVoiceInteractionTest, TheVoiceModelGetsTheSessionsVisibleTextAsInput) {
  ASSERT_TRUE(sessions->add_message(session_.id, Message::user().with_text("earlier question"), {}));
  Message hidden = Message::assistant().with_text("agent only");
  hidden.metadata.user_visible = false;
  ASSERT_TRUE(sessions->add_message(session_.id, hidden, {}));
  auto started = start();
  ASSERT_TRUE(started);
  ASSERT_EQ(provider_->inputs.size(), 1u);
  EXPECT_EQ(provider_->inputs[0], (std::vector<live::LiveVoiceInputMessage>{{"earlier question", Role::User}}));
  service_->cancel_interaction(session_.id, started->interaction_id);
  EXPECT_EQ(ended(*started), LiveVoiceInteractionCompletion::Stopped);
}

TEST_F(LiveVoiceInteractionTest, DeletingTheSessionWaitsUntilTheInteractionHasStoredItsLastWords) {
  NuvexAcpAgentParts parts;
  parts.session_manager = sessions;
  parts.active_runs = runs_;
  parts.live_voice = service_;
  auto acp = NuvexAcpAgent::create(std::move(parts));
  // The user's last words arrive while the provider stops. A delete that
  // went ahead without waiting is let go first, so that they would be
  // stored into a session that is gone.
  provider_->state->on_stop = [this] {
    for (int i = 0; i < 30 && sessions->get_session(session_.id, false, {}); ++i) std::this_thread::sleep_for(10ms);
    say("u2", "and one more thing", 2000, In);
  };
  auto started = start();
  ASSERT_TRUE(started);
  say("u1", "hello there", 1000, In);
  for (int i = 0; i < 2000 && shown().empty(); ++i) std::this_thread::sleep_for(5ms);

  auto deleted = delete_session(acp->context(), acp->sessions(), {session_.id, std::nullopt}, {});
  ASSERT_TRUE(deleted) << base::to_compact(jsonrpc::to_json(deleted.error()));
  // By the reply the interaction had ended cleanly: its last words were
  // shown and stored while the session was still there.
  EXPECT_FALSE(runs_->is_active(session_.id));
  EXPECT_EQ(started->completion->wait({}, base::deadline_after(0ms)), LiveVoiceInteractionCompletion::Stopped);
  auto deltas = shown();
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(text_of(deltas.back()), "and one more thing");
  auto gone = sessions->get_session(session_.id, true, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Session not found");
}

}  // namespace
}  // namespace nuvex::acp::live_voice
