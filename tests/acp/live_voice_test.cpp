#include "acp/live_voice.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/agent.hpp"
#include "acp/custom_methods.hpp"
#include "acp/sessions/config_options.hpp"
#include "acp/turn/live_delegation.hpp"
#include "acp_sdk/types/methods.hpp"
#include "core/agents/agent_fixture.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/fake_live_voice.hpp"
#include "fakes/scripted_provider.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "providers/simple_session_description.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeLiveVoice;

const Json kUnrolled{{"nuvex", {{"unrolledAgentLoop", true}}}};

fakes::ScriptedProvider::Reply answer(std::vector<Message> pieces) {
  std::vector<provider_types::MessageStreamItem> items;
  for (auto& m : pieces)
    items.push_back(provider_types::MessageStreamChunk{std::move(m), conversation::ProviderUsage("voice-model", {})});
  return items;
}

class LiveVoiceTest : public agents::testing_support::AgentTest {
 protected:
  void SetUp() override {
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();

    session_ = new_session();
    provider_->policy = fakes::ScriptedProvider::fast_policy(0);
    ASSERT_TRUE(agent_->update_provider(provider_, provider_types::ModelConfig("voice-model"), session_.id));

    NuvexAcpAgentParts parts;
    parts.session_manager = sessions;
    parts.active_runs = runs_;
    parts.live_voice = voice_;
    acp_ = NuvexAcpAgent::create(std::move(parts));
    acp_sdk::InitializeRequest init;
    init.client_capabilities.meta = Json{{"nuvex", {{"customNotifications", true}}}};
    acp_->on_initialize(init);
    acp_->sessions().register_acp_session_agent(session_.id, agent_);
  }
  void TearDown() override {
    voice_->stop_session_interaction(session_.id);
    (void)client_->finish();
  }

  AcpResult<protocol_types::LiveVoiceAvailabilityResponse> availability(std::optional<std::string> session_id) {
    return dispatch_live_voice_availability(acp_->context(), acp_->sessions(), acp_->connection(),
                                            {session_id, kUnrolled}, connection_, {});
  }
  AcpResult<protocol_types::LiveVoiceStartResponse> start(const base::CancellationToken& token = {}) {
    return dispatch_live_voice_start(acp_->context(), acp_->sessions(), acp_->connection(),
                                     {session_.id, "v=0 offer", kUnrolled}, connection_, token);
  }
  AcpResult<protocol_types::EmptyResponse> stop(std::string interaction_id) {
    return dispatch_live_voice_stop(acp_->context(), acp_->sessions(), acp_->connection(),
                                    {session_.id, std::move(interaction_id)}, connection_, {});
  }
  std::vector<fakes::AcpMessage> notifications(std::size_t at_least) {
    client_->script().wait_for_notifications(at_least, std::chrono::seconds(20));
    return client_->script().notifications();
  }

  std::shared_ptr<execution::ActiveRunRegistry> runs_ = std::make_shared<execution::ActiveRunRegistry>();
  std::shared_ptr<FakeLiveVoice> voice_ = std::make_shared<FakeLiveVoice>(runs_);
  std::shared_ptr<agents::Agent> agent_ = agents::Agent::with_config(agent_config());
  std::shared_ptr<fakes::ScriptedProvider> provider_ = std::make_shared<fakes::ScriptedProvider>();
  std::shared_ptr<NuvexAcpAgent> acp_;
  session::Session session_;
  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
  std::unique_ptr<fakes::FakeAcpClient> client_;
  acp_sdk::ClientConnection connection_;
};

TEST_F(LiveVoiceTest, AvailabilityNamesTheFirstReasonAgainst) {
  using protocol_types::LiveVoiceStatus;
  auto ready = availability(std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, LiveVoiceStatus::Ready);
  EXPECT_EQ(ready->message, "Start Live voice");

  ASSERT_TRUE(runs_->start_prompt_run(session_.id, "run_x", {}, agent_));
  EXPECT_EQ(availability(session_.id)->message, "Live voice is unavailable while this session is busy");
  runs_->remove_agent_run(session_.id, "run_x");

  voice_->refusal = "Live voice is disabled";
  EXPECT_EQ(availability(session_.id)->message, "Live voice is disabled");
  EXPECT_EQ(availability(session_.id)->status, LiveVoiceStatus::Unavailable);
  voice_->refusal.reset();

  auto approve = sessions->create_session(work.path(), "approve", session::SessionType::User,
                                          conversation::NuvexMode::Approve, {});
  ASSERT_TRUE(approve);
  EXPECT_EQ(availability(approve->id)->message, "Live voice requires Autonomous mode");
}

TEST_F(LiveVoiceTest, AStartedInteractionHoldsTheSessionUntilItsOwnStopAndItsEndIsAnnounced) {
  auto started = start();
  ASSERT_TRUE(started) << base::to_compact(jsonrpc::to_json(started.error()));
  EXPECT_TRUE(started->interaction_id.starts_with("live_"));
  EXPECT_EQ(started->answer_sdp, "v=0 answer");
  EXPECT_EQ(voice_->offers(), std::vector<std::string>{"v=0 offer"});
  EXPECT_TRUE(runs_->is_active(session_.id));

  // A second start, or a prompt, finds the session busy.
  EXPECT_EQ(start().error(), acp_sdk::invalid_params(Json("Live voice is unavailable")));
  EXPECT_FALSE(runs_->start_prompt_run(session_.id, "run_y", {}, agent_));

  // Another interaction's id leaves this one running.
  EXPECT_TRUE(stop("live_not_this_one"));
  EXPECT_TRUE(runs_->is_active(session_.id));

  EXPECT_TRUE(stop(started->interaction_id));
  ASSERT_TRUE(voice_->finished_interaction());
  EXPECT_FALSE(runs_->is_active(session_.id));
  auto sent = notifications(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, protocol_types::kNuvexSessionUpdateMethod);
  EXPECT_EQ(sent[0].params, (Json{{"sessionId", session_.id},
                                  {"update",
                                   {{"sessionUpdate", "live_voice_interaction_ended"},
                                    {"interactionId", started->interaction_id},
                                    {"outcome", "stopped"}}}}));
  // Without an interaction, stop has nothing to do.
  EXPECT_TRUE(stop(started->interaction_id));
}

TEST_F(LiveVoiceTest, AClientThatGoesAwayStopsItsInteractionWithoutAnAnnouncement) {
  auto started = start();
  ASSERT_TRUE(started);
  (void)client_->finish();
  ASSERT_TRUE(voice_->finished_interaction());
  for (int i = 0; i < 200 && runs_->is_active(session_.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(runs_->is_active(session_.id));
  for (const auto& n : client_->script().notifications())
    EXPECT_NE(n.params["update"].value("sessionUpdate", std::string()), "live_voice_interaction_ended");
}

TEST_F(LiveVoiceTest, AFailedStartLeavesTheSessionFree) {
  struct Case {
    const char* name;
    std::optional<LiveVoiceErrorKind> error;
    bool hold;
    jsonrpc::ErrorObject want;
  };
  const Case cases[] = {
      {"provider failed", LiveVoiceErrorKind::StartFailed, false,
       acp_sdk::internal_error(Json("Live voice could not start"))},
      {"session unreadable", LiveVoiceErrorKind::Unavailable, false,
       acp_sdk::invalid_params(Json("Live voice is unavailable"))},
      {"client went away while starting", std::nullopt, true,
       acp_sdk::internal_error(Json("ACP connection closed while Live voice was starting"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice_->start_error = c.error;
    voice_->hold_start = c.hold;
    base::CancellationToken token;
    std::thread closer;
    if (c.hold)
      closer = std::thread([&] {
        while (voice_->offers().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancel();
      });
    auto started = start(token);
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.want);
    EXPECT_FALSE(runs_->is_active(session_.id));
  }
}

TEST_F(LiveVoiceTest, StoppingASessionsInteractionWaitsUntilItHasLetTheSessionGo) {
  base::CancellationToken gate;
  voice_->interaction = [gate](FakeLiveVoice::Interaction&) { gate.wait(); };
  ASSERT_TRUE(start());
  // An interaction that does not end holds a stopper only as long as the
  // stopper's own request lasts, or the wait it allows.
  base::CancellationToken gone;
  gone.cancel();
  EXPECT_FALSE(voice_->stop_session_interaction(session_.id, gone));
  EXPECT_FALSE(voice_->stop_session_interaction(session_.id, {}, std::chrono::milliseconds(0)));
  EXPECT_TRUE(runs_->is_active(session_.id));

  std::thread ending([&] { gate.cancel(); });
  EXPECT_TRUE(voice_->stop_session_interaction(session_.id));
  EXPECT_FALSE(runs_->is_active(session_.id));
  ending.join();
  EXPECT_TRUE(voice_->stop_session_interaction(session_.id));
}

TEST_F(LiveVoiceTest, AStopOfAnInteractionThatFailsIsReported) {
  voice_->outcome = LiveVoiceInteractionCompletion::Failed;
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(stop(started->interaction_id).error(), acp_sdk::internal_error(Json("Live voice could not stop cleanly")));
}

TEST_F(LiveVoiceTest, TheInteractionDelegatesWorkSteersItAndPublishesItsTranscript) {
  provider_->replies = {answer({Message::assistant().with_id("r1").with_text("Renamed "),
                                Message::assistant().with_id("r1").with_text("the file."),
                                Message::assistant().with_id("r1").with_text("  \n")})};
  voice_->end_by_itself = true;
  voice_->interaction = [](FakeLiveVoice::Interaction& live) {
    live.publish(Message::user().with_id("u1").with_text("rename the file"));
    live.publish(Message::assistant().with_text("two").with_text("blocks"));  // not published
    auto nothing_to_steer = live.main_agent.steer(live.session_id, "hurry");
    live.results.push_back(nothing_to_steer ? *nothing_to_steer : nothing_to_steer.error());
    auto run = live.main_agent.start(live.session_id, "context\n" + std::string(kLiveDelegationRequestSuffix));
    live.results.push_back(run ? (*run)() : run.error());
  };
  auto started = start();
  ASSERT_TRUE(started);
  auto live = voice_->finished_interaction();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->results,
            (std::vector<std::string>{"The task could not receive the latest instruction.", "Renamed the file."}));

  // The model got the delegated prompt with the request after it.
  // The session's naming call may come first, and it quotes the request too;
  // the delegated call is the one that is not asking for a title.
  const auto calls = provider_->calls();
  const auto delegated = std::ranges::find_if(calls, [](const auto& call) {
    const std::string text = call.messages.back().as_concat_text();
    return text.find(kLiveDelegationRequestSuffix) != std::string::npos &&
           text.find(nuvex::providers::kNamingInstruction) == std::string::npos;
  });
  ASSERT_NE(delegated, calls.end());
  const std::string asked = delegated->messages.back().as_concat_text();
  EXPECT_TRUE(asked.starts_with("You support a live conversation.")) << asked;
  EXPECT_NE(asked.find("output.\n\ncontext\n" + std::string(kLiveDelegationRequestSuffix)), std::string::npos) << asked;

  // The run's end is announced after its answer reached the interaction.
  ASSERT_TRUE(client_->script().wait_for_notification([](const fakes::AcpMessage& n) {
    const Json* run = n.params.contains("update") ? &n.params["update"] : nullptr;
    for (const char* key : {"_meta", "nuvex"})
      run = run && run->is_object() && run->contains(key) ? &(*run)[key] : nullptr;
    return run && run->is_object() && run->contains("activeRunId") && (*run)["activeRunId"].is_null();
  }));
  auto sent = notifications(3);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].params["update"]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(sent[0].params["update"]["content"]["text"], "rename the file");
  EXPECT_EQ(sent[1].params["update"]["sessionUpdate"], "session_info_update");
  const Json run_id = sent[1].params["update"]["_meta"]["nuvex"]["activeRunId"];
  EXPECT_TRUE(run_id.get<std::string>().starts_with("run_"));
  std::vector<std::string> kinds;
  Json last_run_id;
  for (const auto& n : sent) {
    kinds.push_back(n.params["update"].value("sessionUpdate", n.method));
    if (kinds.back() == "session_info_update") last_run_id = n.params["update"]["_meta"]["nuvex"]["activeRunId"];
  }
  EXPECT_TRUE(last_run_id.is_null());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());
  EXPECT_FALSE(runs_->is_active(session_.id));
}

// A model that thinks until the turn is cancelled.
class StuckProvider : public fakes::ScriptedProvider {
 public:
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
      const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const override {
    token.wait();
    return ScriptedProvider::stream(model_config, system, messages, tools, token);
  }
};

TEST_F(LiveVoiceTest, CancellingADelegatedRunEndsItAsCancelled) {
  auto stuck = std::make_shared<StuckProvider>();
  stuck->policy = fakes::ScriptedProvider::fast_policy(0);
  stuck->replies = {answer({Message::assistant().with_text("too late")})};
  ASSERT_TRUE(agent_->update_provider(stuck, provider_types::ModelConfig("voice-model"), session_.id));
  voice_->end_by_itself = true;
  voice_->interaction = [](FakeLiveVoice::Interaction& live) {
    auto run = live.main_agent.start(live.session_id, "wait for it");
    live.results.push_back(run ? (*run)() : run.error());
  };
  ASSERT_TRUE(start());
  for (int i = 0; i < 500 && !runs_->agent_run(session_.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runs_->agent_run(session_.id));
  runs_->cancel_agent_run(session_.id);
  auto live = voice_->finished_interaction();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->results, std::vector<std::string>{"The task was cancelled."});
  auto sent = notifications(2);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().params["update"]["_meta"]["nuvex"]["activeRunId"].is_null()) << sent.back().params.dump();
}

TEST_F(LiveVoiceTest, DelegationNeedsALiveSessionWithoutARun) {
  auto refused = start_live_delegation(acp_->sessions().shared_from_this(), session_.id, "x", connection_, agent_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Nuvex is already working on a task.");

  ASSERT_TRUE(runs_->start_live(session_.id));
  auto first = start_live_delegation(acp_->sessions().shared_from_this(), session_.id, "x", connection_, agent_);
  ASSERT_TRUE(first);
  EXPECT_EQ(start_live_delegation(acp_->sessions().shared_from_this(), session_.id, "y", connection_, agent_).error(),
            "Nuvex is already working on a task.");
  EXPECT_EQ(steer_live_delegation(acp_->context(), session_.id, "more").value(),
            "The latest instruction was added to the work in progress. Wait for its updated result.");
  // A run the interaction drops unstarted still lets the session go.
  { auto dropped = std::move(*first); }
  EXPECT_FALSE(runs_->agent_run(session_.id));
  EXPECT_TRUE(agent_->take_pending_steers(session_.id).empty());
  runs_->finish_live(session_.id);
}

TEST_F(LiveVoiceTest, TheTranscriptPublisherSendsSingleTextMessagesOnly) {
  auto publish = live_transcript_publisher(connection_, session_.id);
  (*publish)(Message::assistant().with_id("a1").with_text("hello"));
  (*publish)(Message::assistant().with_text("a").with_text("b"));
  (*publish)(Message::assistant().with_image("AAAA", "image/png"));
  (*publish)(Message::user().with_id("u1").with_text("hi"));
  auto sent = notifications(2);
  ASSERT_TRUE(client_->script().wait_for_notifications(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sent = client_->script().notifications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params["update"]["sessionUpdate"], "agent_message_chunk");
  EXPECT_EQ(sent[0].params["update"]["messageId"], "a1");
  EXPECT_EQ(sent[1].params["update"]["sessionUpdate"], "user_message_chunk");
}

}  // namespace
}  // namespace nuvex::acp
