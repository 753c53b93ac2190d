#include "core/execution/active_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvex::execution {
namespace {

using Kind = RunConflict::Kind;

// The registry only holds and hands back agents, never calls them, so a
// handle that shares ownership of a plain object stands in for one.
std::shared_ptr<agents::Agent> fake_agent() {
  auto owner = std::make_shared<int>(0);
  return {owner, reinterpret_cast<agents::Agent*>(owner.get())};
}

class ActiveRunRegistryTest : public ::testing::Test {
 protected:
  // Starts a prompt run "run-N" on session "s" and expects success.
  void start_prompt(std::string run_id, const std::shared_ptr<agents::Agent>& agent,
                    const base::CancellationToken& token = {}) {
    auto started = registry.start_prompt_run("s", std::move(run_id), token, agent);
    ASSERT_TRUE(started.has_value());
  }
  void start_delegation(std::string run_id, const std::shared_ptr<agents::Agent>& agent,
                        const base::CancellationToken& token = {}) {
    auto started = registry.start_live_delegation("s", std::move(run_id), token, agent);
    ASSERT_TRUE(started.has_value());
  }

  std::optional<std::string> run_id() {
    auto run = registry.agent_run("s");
    return run ? std::optional(run->run_id) : std::nullopt;
  }

  ActiveRunRegistry registry;
  std::shared_ptr<agents::Agent> first = fake_agent();
  std::shared_ptr<agents::Agent> second = fake_agent();
};

// ---- The transitions of one session, state by state ------------------------------------

TEST_F(ActiveRunRegistryTest, IdleSessionHasNoEntry) {
  EXPECT_FALSE(registry.is_active("s"));
  EXPECT_FALSE(registry.agent_run("s"));
  EXPECT_FALSE(registry.agent_cancel_token("s"));
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), nullptr);
  registry.finish_live("s");
  registry.cancel_agent_run("s");
  EXPECT_FALSE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, IdleToPromptRun) {
  start_prompt("run-1", first);
  EXPECT_TRUE(registry.is_active("s"));
  auto run = registry.agent_run("s");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->run_id, "run-1");
  EXPECT_EQ(run->agent, first);
}

TEST_F(ActiveRunRegistryTest, IdleToLive) {
  EXPECT_TRUE(registry.start_live("s"));
  EXPECT_TRUE(registry.is_active("s"));
  EXPECT_FALSE(registry.agent_run("s"));
}

TEST_F(ActiveRunRegistryTest, DelegationOnIdleSessionIsNotLive) {
  auto started = registry.start_live_delegation("s", "run-1", {}, first);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (RunConflict{Kind::NotLive, ""}));
  EXPECT_FALSE(registry.is_active("s"));
  EXPECT_EQ(first.use_count(), 1) << "the refused agent is dropped";
}

TEST_F(ActiveRunRegistryTest, SecondPromptRunIsBusyAndFirstStays) {
  start_prompt("run-1", first);
  auto again = registry.start_prompt_run("s", "run-2", {}, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (RunConflict{Kind::Busy, "run-1"}));
  EXPECT_EQ(run_id(), "run-1");
  EXPECT_EQ(registry.agent_run("s")->agent, first);
  EXPECT_EQ(second.use_count(), 1) << "the refused agent is dropped";
}

TEST_F(ActiveRunRegistryTest, DelegationOnPromptRunIsBusy) {
  start_prompt("run-1", first);
  auto delegated = registry.start_live_delegation("s", "run-2", {}, second);
  ASSERT_FALSE(delegated);
  EXPECT_EQ(delegated.error(), (RunConflict{Kind::Busy, "run-1"}));
  EXPECT_EQ(run_id(), "run-1");
}

TEST_F(ActiveRunRegistryTest, LiveOnPromptRunIsRefusedAndSessionStaysActive) {
  start_prompt("run-1", first);
  EXPECT_FALSE(registry.start_live("s"));
  EXPECT_TRUE(registry.is_active("s"));
  // The run was not made live: removing it empties the session.
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), first);
  EXPECT_FALSE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, RemovingPromptRunWithItsIdGoesIdle) {
  base::CancellationToken token;
  start_prompt("run-1", first, token);
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), first);
  EXPECT_FALSE(registry.is_active("s"));
  EXPECT_FALSE(token.is_cancelled()) << "removing a run does not cancel it";
  EXPECT_EQ(first.use_count(), 1) << "the registry keeps no copy";
}

TEST_F(ActiveRunRegistryTest, PromptRunOnLiveSessionIsLiveActiveUntilLiveEnds) {
  ASSERT_TRUE(registry.start_live("s"));
  auto started = registry.start_prompt_run("s", "run-1", {}, first);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (RunConflict{Kind::LiveActive, ""}));
  EXPECT_TRUE(registry.is_active("s"));
  EXPECT_FALSE(registry.agent_run("s"));

  registry.finish_live("s");
  EXPECT_FALSE(registry.is_active("s"));
  start_prompt("run-1", first);
  EXPECT_EQ(run_id(), "run-1");
}

TEST_F(ActiveRunRegistryTest, SecondLiveClaimIsRefused) {
  ASSERT_TRUE(registry.start_live("s"));
  EXPECT_FALSE(registry.start_live("s"));
  EXPECT_TRUE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, LiveToDelegation) {
  ASSERT_TRUE(registry.start_live("s"));
  start_delegation("run-1", first);
  auto run = registry.agent_run("s");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->run_id, "run-1");
  EXPECT_EQ(run->agent, first);
}

TEST_F(ActiveRunRegistryTest, FinishingLiveGoesIdle) {
  ASSERT_TRUE(registry.start_live("s"));
  registry.finish_live("s");
  EXPECT_FALSE(registry.is_active("s"));
  EXPECT_TRUE(registry.start_live("s")) << "the session can be claimed again";
}

TEST_F(ActiveRunRegistryTest, DelegationRefusesAnotherRunOrClaim) {
  ASSERT_TRUE(registry.start_live("s"));
  start_delegation("run-1", first);

  auto prompt = registry.start_prompt_run("s", "run-2", {}, second);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error(), (RunConflict{Kind::Busy, "run-1"}));
  auto delegated = registry.start_live_delegation("s", "run-3", {}, second);
  ASSERT_FALSE(delegated);
  EXPECT_EQ(delegated.error(), (RunConflict{Kind::Busy, "run-1"}));
  EXPECT_FALSE(registry.start_live("s"));
  EXPECT_EQ(run_id(), "run-1");
}

TEST_F(ActiveRunRegistryTest, RemovingDelegatedRunKeepsSessionLive) {
  ASSERT_TRUE(registry.start_live("s"));
  start_delegation("run-1", first);
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), first);
  EXPECT_TRUE(registry.is_active("s"));
  EXPECT_FALSE(registry.agent_run("s"));
  // Still live: a prompt run is refused as such, and a new delegation is taken.
  auto prompt = registry.start_prompt_run("s", "run-2", {}, second);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().kind, Kind::LiveActive);
  start_delegation("run-2", second);
  EXPECT_EQ(run_id(), "run-2");
}

TEST_F(ActiveRunRegistryTest, FinishingLiveLeavesDelegatedRunAsPromptRun) {
  ASSERT_TRUE(registry.start_live("s"));
  start_delegation("run-1", first);
  registry.finish_live("s");
  EXPECT_TRUE(registry.is_active("s"));
  EXPECT_EQ(run_id(), "run-1");
  // Now a plain prompt run: removing it empties the session.
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), first);
  EXPECT_FALSE(registry.is_active("s"));
}

// ---- Stale ids, cancellation, several sessions -------------------------------------------

TEST_F(ActiveRunRegistryTest, RemovingWithAnotherIdChangesNothing) {
  start_prompt("run-2", second);
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), nullptr);
  EXPECT_EQ(registry.remove_agent_run("s", "RUN-2"), nullptr) << "ids compare byte for byte";
  EXPECT_EQ(run_id(), "run-2");
  EXPECT_EQ(registry.remove_agent_run("t", "run-2"), nullptr) << "another session's id";
  EXPECT_EQ(run_id(), "run-2");
}

TEST_F(ActiveRunRegistryTest, StaleRemovalOnLiveSessionChangesNothing) {
  ASSERT_TRUE(registry.start_live("s"));
  EXPECT_EQ(registry.remove_agent_run("s", "run-1"), nullptr);
  EXPECT_TRUE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, CancelCancelsTheRunTokenAndKeepsTheRun) {
  base::CancellationToken token;
  start_prompt("run-1", first, token);
  auto observed = registry.agent_cancel_token("s");
  ASSERT_TRUE(observed);
  EXPECT_FALSE(observed->is_cancelled());

  registry.cancel_agent_run("s");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(observed->is_cancelled()) << "the handed-out token is the run's own";
  EXPECT_EQ(run_id(), "run-1");
}

TEST_F(ActiveRunRegistryTest, CancelOnLiveSessionWithoutRunDoesNothing) {
  ASSERT_TRUE(registry.start_live("s"));
  registry.cancel_agent_run("s");
  EXPECT_FALSE(registry.agent_cancel_token("s"));
  EXPECT_TRUE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, CancelCallbacksMayUseTheRegistry) {
  // A cancel runs the token's callbacks on the cancelling thread; one that
  // goes back to the registry would deadlock if the lock were still held.
  base::CancellationToken token;
  start_prompt("run-1", first, token);
  std::optional<std::shared_ptr<agents::Agent>> removed;
  auto registration = token.on_cancel([&] { removed = registry.remove_agent_run("s", "run-1"); });
  registry.cancel_agent_run("s");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, first);
  EXPECT_FALSE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, SessionsAreIndependent) {
  start_prompt("run-1", first);
  EXPECT_TRUE(registry.start_live("t"));
  EXPECT_FALSE(registry.is_active("u"));
  EXPECT_TRUE(registry.start_prompt_run("u", "run-1", {}, second)) << "run ids are per session";
  registry.cancel_agent_run("t");
  EXPECT_EQ(registry.agent_run("u")->agent, second);
  registry.finish_live("t");
  EXPECT_FALSE(registry.is_active("t"));
  EXPECT_TRUE(registry.is_active("s"));
}

TEST_F(ActiveRunRegistryTest, OneOfManyConcurrentStartsWins) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> won(kThreads);  // not vector<bool>: each thread writes its own element
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { won[i] = registry.start_prompt_run("s", "run-" + std::to_string(i), {}, fake_agent()).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const auto winner = std::find(won.begin(), won.end(), 1) - won.begin();
  EXPECT_EQ(run_id(), "run-" + std::to_string(winner));
}

}  // namespace
}  // namespace nuvex::execution
