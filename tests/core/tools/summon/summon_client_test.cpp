// The summon extension against a scripted provider and a real session
// store: delegating inside the call and in the background, collecting,
// peeking at and cancelling background tasks, and the faults of waits and
// of a client that goes while its subagents run.

#include <gtest/gtest.h>

#include <thread>

#include "core/session/extension_data.hpp"
#include "core/tools/summon/summon_client.hpp"
#include "core/turn/loop_fixture.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/statement_counter.hpp"

namespace nuvex::tools::summon {
namespace {

using base::Json;
using conversation::NuvexMode;
using turn::testing_support::text_chunk;

std::string shown(const mcp::CallToolResult& result) {
  return std::get<mcp::TextContent>(result.content.at(0)).text;
}

class SummonTest : public turn::testing_support::LoopTest {
 protected:
  SummonTest() {
    // The subagents get no extensions: the parent session stores none.
    session::ExtensionData none;
    EXPECT_TRUE(session::EnabledExtensionsState(std::vector<config::ExtensionConfig>{}).to_extension_data(none));
    EXPECT_TRUE(sessions->update(session.id).extension_data(none).apply({}));
    PlatformExtensionContext context;
    context.provider = agent->provider_slot();
    context.session_manager = sessions;
    client = std::make_shared<SummonClient>(context);
  }

  mcp::CallToolResult call(const std::string& tool, Json args, std::string session_id = {}) {
    ToolCallContext context{.session_id = session_id.empty() ? session.id : session_id, .working_dir = work.path()};
    auto result = client->call_tool(context, tool, std::move(args), {});
    EXPECT_TRUE(result);
    return result ? std::move(*result) : mcp::CallToolResult{};
  }

  testing::ScopedEnv no_ttl{"NUVEX_COMPLETED_TASK_TTL_SECS", nullptr};
  testing::ScopedEnv no_limit{"NUVEX_MAX_BACKGROUND_TASKS", nullptr};
  std::shared_ptr<SummonClient> client;
};

TEST_F(SummonTest, ASynchronousDelegationRunsInALinkedSubagentSessionThatCannotDelegate) {
  ASSERT_TRUE(sessions->update(session.id).nuvex_mode(NuvexMode::Approve).apply({}));
  script({{text_chunk("s1", "sub result")}});
  const auto result = call("delegate", Json{{"instructions", "do the sub task"}});
  ASSERT_FALSE(result.is_error.value_or(false)) << shown(result);
  EXPECT_EQ(shown(result), "sub result");
  const std::string id = result.meta->at("subagent_session_id").get<std::string>();
  const auto sub = stored(id);
  EXPECT_EQ(sub.session_type, session::SessionType::SubAgent);
  EXPECT_EQ(sub.name, "Delegated task");
  EXPECT_EQ(sub.parent_session_id, session.id);
  EXPECT_EQ(sub.nuvex_mode, NuvexMode::Approve);

  auto tools = client->list_tools(id, std::nullopt, {});
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(tools->tools[0].name, "load");
  const auto refused = call("delegate", Json{{"instructions", "again"}, {"async", true}}, id);
  EXPECT_EQ(shown(refused), "Error: Delegated tasks cannot spawn further delegations");
  EXPECT_EQ(client->list_tools(session.id, std::nullopt, {})->tools.size(), 2u);
}

TEST_F(SummonTest, ArgumentErrorsReachTheModelAsErrors) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "Error: Must provide 'instructions' or 'source' (or both)"},
      {Json{{"instructions", "x"}, {"async", "yes"}}, "Error: Invalid parameters: "},
      {Json{{"source", "nothing"}}, "Error: Source 'nothing' not found"},
  };
  for (const auto& [args, text] : cases) {
    const auto result = call("delegate", args);
    EXPECT_TRUE(result.is_error.value_or(false));
    EXPECT_TRUE(shown(result).starts_with(text)) << shown(result);
  }
  EXPECT_EQ(shown(call("Load", Json::object())), "Error: Unknown tool: Load");
}

TEST_F(SummonTest, ABackgroundTaskIsListedCollectedOnceAndThenGone) {
  script({{text_chunk("s1", "background result")}});
  const auto started = call("delegate", Json{{"instructions", "do the sub task"}, {"async", true}});
  ASSERT_FALSE(started.is_error.value_or(false)) << shown(started);
  const std::string id = started.meta->at("subagent_session_id").get<std::string>();
  EXPECT_EQ(shown(started), "Task " + id +
                                  " started in background: \"do the sub task\"\nContinue with other work. When you "
                                  "need the result, use load(source: \"" +
                                  id + "\").");
  EXPECT_TRUE(client->get_moim(session.id, {}).value_or("").starts_with("Background tasks:\n• " + id));

  const auto collected = call("load", Json{{"source", id}});
  const std::string text = shown(collected);
  EXPECT_TRUE(text.starts_with("# Background Task Result: " + id + "\n\n**Task:** do the sub task\n**Status:** ✓ Completed"))
      << text;
  EXPECT_TRUE(text.ends_with("## Output\n\nbackground result")) << text;
  EXPECT_EQ(collected.meta->at("task_status"), "completed");
  EXPECT_EQ(shown(call("load", Json{{"source", id}})), "Error: Task '" + id + "' not found.");
  EXPECT_EQ(client->get_moim(session.id, {}), std::nullopt);
}

TEST_F(SummonTest, TheListingNamesTheSourcesOnDiskAndTheUncollectedResults) {
  EXPECT_TRUE(shown(call("load", Json::object())).starts_with("No sources available for load/delegate."));
  fakes::write_file(work / ".agents/recipes/deploy.yaml", "title: t\ndescription: deploys\ninstructions: go\n");
  fakes::write_file(work / ".agents/agents/rev.md", "---\nname: reviewer\n---\nReview.\n");
  const std::string listing = shown(call("load", Json{{"source", nullptr}}));
  EXPECT_EQ(listing,
            "Available sources for load/delegate:\n\nRecipes:\n• deploy - deploys\n\nAgents:\n• reviewer - Agent\n\n"
            "Use load(source: \"name\") to load into context.\nUse delegate(source: \"name\") to run as subagent.");
  EXPECT_TRUE(shown(call("load", Json{{"source", "reviewer"}})).starts_with("# Loaded: reviewer (agent)\n\n"));
  EXPECT_EQ(shown(call("load", Json{{"source", "Deploy"}})), "Error: Source 'Deploy' not found. Did you mean: deploy?");
  EXPECT_TRUE(client->get_instructions(session.id, work.path().string()).value_or("").find("• deploy — deploys") !=
              std::string::npos);
}

// In a turn the session's type and recipe come with the turn's facts, here
// unlike the row (a user session without a recipe): the listing, the
// instructions and the calls go by the facts.
TEST_F(SummonTest, ATurnsFactsServeTheListingInstructionsAndCalls) {
  fakes::write_file(work / "kept/notes.yaml", "title: n\ndescription: takes notes\ninstructions: note\n");
  const auto facts = std::make_shared<const agents::TurnFacts>(agents::TurnFacts{
      .session_id = session.id,
      .subagent = true,
      .working_dir = work.path(),
      .recipe = Json{{"title", "t"},
                     {"description", "d"},
                     {"prompt", "p"},
                     {"sub_recipes", {{{"name", "notes"}, {"path", (work / "kept/notes.yaml").string()}}}}},
      .model_config = std::nullopt,
      .settings = nullptr});
  auto listed = client->list_tools_in_turn(*facts, std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tools.size(), 1u);
  EXPECT_EQ(listed->tools[0].name, "load");
  EXPECT_NE(client->get_instructions_in_turn(*facts, work.path().string()).value_or("").find("• notes — takes notes"),
            std::string::npos);

  ToolCallContext context{.session_id = session.id, .working_dir = work.path()};
  context.turn = facts;
  auto run = [&](const std::string& tool, Json args) {
    auto result = client->call_tool(context, tool, std::move(args), {});
    EXPECT_TRUE(result);
    return result ? shown(*result) : std::string();
  };
  EXPECT_NE(run("load", Json::object()).find("Subrecipes:\n• notes - takes notes"), std::string::npos);
  const std::string loaded = run("load", Json{{"source", "notes"}});
  EXPECT_TRUE(loaded.starts_with("# Loaded: notes (subrecipe)")) << loaded;
  // Without the facts the row answers: no sub-recipe, and `delegate` offered.
  EXPECT_EQ(shown(call("load", Json{{"source", "notes"}})),
            "Error: Source 'notes' not found. Use load() to see available sources.");
  EXPECT_EQ(client->list_tools(session.id, std::nullopt, {})->tools.size(), 2u);
}

// A subagent's turn says what its session is: each road of its `delegate`
// is refused at once, and no row is read (the row here is a user session's,
// which would let it delegate).
TEST_F(SummonTest, ASubagentTurnsDelegateIsRefusedFromItsFactsWithoutReadingTheRow) {
  fakes::ScopedStatementCounter counter;
  auto own = session::SessionManager::create(sessions->storage()->session_dir().parent_path());
  ASSERT_TRUE(own);
  PlatformExtensionContext counted;
  counted.provider = agent->provider_slot();
  counted.session_manager = std::make_shared<session::SessionManager>(std::move(*own));
  SummonClient fresh(counted);
  ToolCallContext context{.session_id = session.id, .working_dir = work.path()};
  context.turn = std::make_shared<const agents::TurnFacts>(agents::TurnFacts{.session_id = session.id,
                                                                             .subagent = true,
                                                                             .working_dir = work.path(),
                                                                             .recipe = std::nullopt,
                                                                             .model_config = std::nullopt,
                                                                             .settings = nullptr});
  for (const bool foreground : {false, true})
    for (const bool async : {false, true}) {
      SCOPED_TRACE(std::string(foreground ? "foreground" : "in the call") + (async ? ", async" : ""));
      context.foreground_subagents = foreground;
      auto result = fresh.call_tool(context, "delegate", Json{{"instructions", "x"}, {"async", async}}, {});
      ASSERT_TRUE(result);
      EXPECT_EQ(shown(*result), "Error: Delegated tasks cannot spawn further delegations");
    }
  EXPECT_EQ(counter->row_reads, 0);
  EXPECT_EQ(fresh.tasks().running(), 0u);
  EXPECT_TRUE(provider->calls().empty());
}

// A turn that runs foreground subagents gets the hand-over even with
// `async`; the provider must be one the turn engine can build again by name.
TEST_F(SummonTest, TheForegroundRoadNeedsAProviderTheEngineCanRebuild) {
  ToolCallContext context{.session_id = session.id, .working_dir = work.path()};
  context.foreground_subagents = true;
  auto result = client->call_tool(context, "delegate", Json{{"instructions", "x"}, {"async", true}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(shown(*result), "Error: Provider 'scripted' cannot be reconstructed for a foreground subagent");
  EXPECT_EQ(client->tasks().running(), 0u);
}

// ---- the task tables on their own ----

class TablesTest : public SummonTest {
 protected:
  TablesTest() : tables(std::make_unique<BackgroundTasks>(sessions, clocks())) {}

  static TaskClocks clocks() {
    TaskClocks c;
    c.cancel_grace = std::chrono::milliseconds(20);
    return c;
  }

  // A task whose body waits for `release` (or for its own cancel when it
  // honours it) and then answers `outcome`.
  BackgroundTask start(const std::string& id, base::CancellationToken release, TaskOutcome outcome,
                       bool honours_cancel = true) {
    auto slot = tables->reserve(5);
    EXPECT_TRUE(slot);
    BackgroundTask task;
    task.id = id;
    task.description = "d " + id;
    task.started_at = std::chrono::steady_clock::now();
    BackgroundTask copy = task;
    tables->start(std::move(*slot), std::move(task), [release, cancel = copy.cancel_token, outcome, honours_cancel] {
      base::CancellationToken either;
      auto a = release.on_cancel([either] { either.cancel(); });
      std::optional<base::CancelRegistration> b;
      if (honours_cancel) b.emplace(cancel.on_cancel([either] { either.cancel(); }));
      either.wait();
      if (outcome.kind == TaskOutcome::Kind::Panic) throw std::runtime_error(outcome.text);
      return outcome;
    });
    return copy;
  }

  std::unique_ptr<BackgroundTasks> tables;
};

TEST_F(TablesTest, TheLimitIsCountedWithTheSlotsTakenAndAFailedStartGivesItsSlotBack) {
  auto first = tables->reserve(2);
  ASSERT_TRUE(first);
  {
    auto second = tables->reserve(2);
    ASSERT_TRUE(second);
    auto third = tables->reserve(2);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "Maximum 2 background tasks already running. Wait for completion or use sync mode.");
  }
  EXPECT_TRUE(tables->reserve(2));
  EXPECT_FALSE(tables->reserve(0));
}

TEST_F(TablesTest, PeekCancelPanicAndTheTimeToLive) {
  base::CancellationToken never;
  start("20250101_1", never, {TaskOutcome::Kind::Text, "x"});
  auto peeked = tables->handle_load_task_result("20250101_1", true, true, std::nullopt, {});
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->status, "running");
  EXPECT_TRUE(peeked->text.ends_with("_Task is initialising (no tool activity yet)._")) << peeked->text;

  auto cancelled = tables->handle_load_task_result("20250101_1", true, false, std::nullopt, {});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(cancelled->text.find("**Status:** ⊘ Cancelled") != std::string::npos);
  EXPECT_TRUE(cancelled->text.ends_with("## Output\n\nx")) << cancelled->text;

  auto stubborn = start("20250101_2", never, {TaskOutcome::Kind::Text, "late"}, false);
  auto aborted = tables->handle_load_task_result("20250101_2", true, false, std::nullopt, {});
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(aborted->text.ends_with("## Output\n\nTask did not stop in time (aborted)")) << aborted->text;

  base::CancellationToken go;
  auto panicking = start("20250101_3", go, {TaskOutcome::Kind::Panic, "boom"});
  go.cancel();
  panicking.run->done.wait();
  // Ended but not moved yet (the caller's clean-up does that): still running.
  auto crashed = tables->handle_load_task_result("20250101_3", false, true, std::nullopt, {});
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->status, "running");
  tables->cleanup_completed_tasks();
  crashed = tables->handle_load_task_result("20250101_3", false, true, std::nullopt, {});
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->status, "panicked");
  EXPECT_TRUE(crashed->text.ends_with("## Output\n\nError: Task panicked: boom")) << crashed->text;

  testing::ScopedEnv ttl("NUVEX_COMPLETED_TASK_TTL_SECS", "0");
  auto quick = start("20250101_4", go, {TaskOutcome::Kind::Text, "y"});
  quick.run->done.wait();
  tables->cleanup_completed_tasks();
  EXPECT_EQ(tables->handle_load_task_result("20250101_4", false, false, std::nullopt, {}).error(),
            "Task '20250101_4' not found.");
}

// A load that stops waiting (its call abandoned) hands the task's
// notifications back to the buffer instead of a channel nobody reads.
TEST_F(TablesTest, AnAbandonedWaitDetachesTheSink) {
  base::CancellationToken never;
  auto task = start("20250101_5", never, {TaskOutcome::Kind::Text, "x"});
  task.notifications->route({"notifications/message", Json::object()});
  auto [tx, rx] = base::channel<mcp::ServerNotification>(8);
  base::CancellationToken call;
  std::thread abandon([call] { call.cancel(); });
  auto waited = tables->handle_load_task_result("20250101_5", false, false, tx, call);
  abandon.join();
  EXPECT_FALSE(waited);
  EXPECT_TRUE(rx.try_recv());  // the held-back one was replayed to the waiter
  task.notifications->route({"notifications/message", Json::object()});
  EXPECT_EQ(task.notifications->held_back(), 1u);
  EXPECT_FALSE(rx.try_recv());
}

// Discarding the tables cancels what still runs, so no subagent is left
// running for good.
TEST_F(TablesTest, DiscardingTheTablesCancelsTheRunningTasksAndGivesThemTheGraceToStop) {
  base::CancellationToken never;
  auto task = start("20250101_6", never, {TaskOutcome::Kind::Text, "x"});
  auto stubborn = start("20250101_7", never, {TaskOutcome::Kind::Text, "y"}, false);
  tables.reset();
  EXPECT_TRUE(task.cancel_token.is_cancelled());
  EXPECT_TRUE(task.run->finished()) << "the tables went before their task had stopped";
  // One that ignores its cancel is waited for only as long as a cancel is.
  EXPECT_FALSE(stubborn.run->finished());
  never.cancel();
  stubborn.run->done.wait();
}

}  // namespace
}  // namespace nuvex::tools::summon
