#include "core/execution/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "base/log.hpp"
#include "core/agents/agent_fixture.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "provider_types/provider_error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::execution {
namespace {

using agents::Agent;
using conversation::NuvexMode;
using provider_types::ModelConfig;
using Ids = std::vector<std::string>;

class AgentManagerTest : public agents::testing_support::AgentTest {
 protected:
  std::shared_ptr<AgentManager> manager(std::optional<std::size_t> max = 1) {
    return AgentManager::create(max, agent_config());
  }

  // A stored session naming a provider and model, as a turn leaves it.
  std::string session_with_provider(NuvexMode mode = NuvexMode::Approve) {
    auto s = new_session(mode);
    EXPECT_TRUE(sessions->update(s.id).provider_name("openai").model_config(ModelConfig("gpt-x")).apply({}));
    return s.id;
  }

  static std::size_t count(const base::log::Capture& capture, std::string_view text) {
    return std::ranges::count_if(capture.records(), [&](const auto& r) { return r.message == text; });
  }
  static std::size_t count_prefix(const base::log::Capture& capture, std::string_view prefix) {
    return std::ranges::count_if(capture.records(), [&](const auto& r) { return r.message.starts_with(prefix); });
  }

  std::shared_ptr<Agent> get(AgentManager& m, const std::string& id) {
    auto agent = m.get_or_create_agent(id);
    EXPECT_TRUE(agent) << agent.error().full_message();
    return agent ? *agent : nullptr;
  }
};

TEST_F(AgentManagerTest, CapacityFallsBackTo100) {
  EXPECT_EQ(manager(std::nullopt)->capacity(), 100u);
  EXPECT_EQ(manager(0)->capacity(), 100u);
  EXPECT_EQ(manager(3)->capacity(), 3u);

  struct Case {
    const char* value;
    std::size_t capacity;
  } cases[] = {{nullptr, 100}, {"0", 100}, {"1", 1}, {"7", 7}, {"many", 100}, {"-2", 100}};
  for (const auto& c : cases) {
    testing::ScopedEnv max("NUVEX_MAX_ACTIVE_AGENTS", c.value);
    EXPECT_EQ(AgentManager::capacity_from_settings(), c.capacity) << (c.value ? c.value : "unset");
  }
}

TEST_F(AgentManagerTest, TheProcessWideManagerIsBuiltOnceFromTheSettings) {
  testing::ScopedEnv max("NUVEX_MAX_ACTIVE_AGENTS", "4");
  auto first = AgentManager::instance();
  ASSERT_TRUE(first) << first.error().full_message();
  auto second = AgentManager::instance();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->capacity(), 4u);
}

TEST_F(AgentManagerTest, AtCapacityOneTheOtherSessionIsEvictedAndRebuiltFromItsStore) {
  auto m = manager(1);
  const std::string a = session_with_provider(NuvexMode::Approve);
  const std::string b = new_session().id;

  base::log::Capture capture;
  auto built = m->get_or_create_agent_with_runtime_context(a, {});
  ASSERT_TRUE(built) << built.error().full_message();
  EXPECT_TRUE(built->created);
  EXPECT_EQ(built->agent->nuvex_mode(), NuvexMode::Approve);
  EXPECT_EQ((*built->agent->get_provider())->get_name(), "openai");
  EXPECT_EQ(count(capture, "Restoring evicted session " + a + " (provider: openai)"), 1u);
  auto loaded = std::ranges::find(capture.records(), "Session loaded", &base::log::Record::message);
  ASSERT_NE(loaded, capture.records().end());
  EXPECT_EQ(loaded->fields,
            (std::vector<std::pair<std::string, std::string>>{{"nuvex_mode", "approve"}, {"session_id", a}}));
  EXPECT_TRUE(m->has_creation_lock(a));

  auto cached = m->get_or_create_agent_with_runtime_context(a, {});
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->created);
  EXPECT_EQ(cached->agent, built->agent);

  EXPECT_NE(get(*m, b), nullptr);
  EXPECT_EQ(m->list_active_session_ids(), Ids{b});
  EXPECT_FALSE(m->has_creation_lock(a));
  // Eviction shuts nothing down: the holder's agent still works.
  EXPECT_EQ((*built->agent->get_provider())->get_name(), "openai");

  auto rebuilt = m->get_or_create_agent_with_runtime_context(a, {});
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->created);
  EXPECT_NE(rebuilt->agent, built->agent);
  EXPECT_EQ(count(capture, "Restoring evicted session " + a + " (provider: openai)"), 2u);
  // The session without a provider was never "restored".
  EXPECT_EQ(count_prefix(capture, "Restoring evicted session " + b), 0u);
  EXPECT_EQ(m->list_active_session_ids(), Ids{a});
}

// Counts the commits of write transactions on connections opened after it
// was installed.
class CommitCounter : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view) override {}
  void write_committing() override { ++commits; }
  std::atomic<int> commits{0};
};

// Every activation rebuilds an agent from its row; a row that already holds
// the provider and model the rebuild installs is not written again.
TEST_F(AgentManagerTest, RestoringTheStoredProviderWritesNothing) {
  auto counter = std::make_shared<CommitCounter>();
  sqlite::set_statement_observer(counter);
  struct Uninstall {
    ~Uninstall() { sqlite::set_statement_observer(nullptr); }
  } uninstall;

  auto m = manager(1);
  const std::string id = session_with_provider();
  ASSERT_NE(get(*m, id), nullptr);
  m->remove_session_if_loaded(id);
  const auto row = stored(id);
  const int before = counter->commits.load();

  auto rebuilt = m->get_or_create_agent_with_runtime_context(id, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().full_message();
  EXPECT_TRUE(rebuilt->created);
  EXPECT_EQ((*rebuilt->agent->get_provider())->get_name(), "openai");
  EXPECT_EQ(counter->commits.load(), before);
  EXPECT_EQ(stored(id).model_config, row.model_config);
}

TEST_F(AgentManagerTest, LookupsRefreshRecency) {
  auto m = manager(2);
  const std::string a = new_session().id, b = new_session().id, c = new_session().id;
  get(*m, a);
  get(*m, b);
  EXPECT_EQ(m->list_active_session_ids(), (Ids{b, a}));
  get(*m, a);
  EXPECT_EQ(m->list_active_session_ids(), (Ids{a, b}));
  get(*m, c);
  EXPECT_EQ(m->list_active_session_ids(), (Ids{c, a}));
}

TEST_F(AgentManagerTest, ConcurrentLookupsOfOneSessionBuildOneAgent) {
  auto m = manager(4);
  const std::string id = session_with_provider();
  constexpr int kCallers = 8;
  std::vector<base::Result<AgentManagerGetResult>> results(kCallers, base::fail("not run"));
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = m->get_or_create_agent_with_runtime_context(id, {});
    });
  }
  for (auto& t : callers) t.join();

  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->agent, results[0]->agent);
    if (r->created) {
      ++created;
    } else {
      EXPECT_TRUE(r->extension_results.empty());
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(m->list_active_session_ids(), Ids{id});
}

TEST_F(AgentManagerTest, BusyAgentsAreNeverEvicted) {
  auto m = manager(1);
  const std::string a = new_session().id, b = new_session().id, c = new_session().id, d = new_session().id;
  auto running = get(*m, a);
  base::log::Capture capture;
  {
    auto turn = running->active_turns().begin(a);
    get(*m, b);
    EXPECT_EQ(m->list_active_session_ids(), (Ids{b, a}));
    EXPECT_EQ(count_prefix(capture, "Every cached agent is busy"), 1u);

    // Still over capacity: the idle one goes, the running one stays, and no
    // second warning is written.
    get(*m, c);
    EXPECT_EQ(m->list_active_session_ids(), (Ids{c, a}));
    EXPECT_EQ(count_prefix(capture, "Every cached agent is busy"), 1u);

    auto again = m->get_or_create_agent_with_runtime_context(a, {});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->agent, running);
  }
  // Idle again: the next insert shrinks the table back to its capacity.
  get(*m, d);
  EXPECT_EQ(m->list_active_session_ids(), Ids{d});

  // A registered operation keeps its agent the same way.
  ASSERT_TRUE(m->try_register_cancel_token(d, {}));
  get(*m, a);
  EXPECT_EQ(m->list_active_session_ids(), (Ids{a, d}));
  EXPECT_EQ(count_prefix(capture, "Every cached agent is busy"), 2u);
  m->unregister_cancel_token(d);
  get(*m, b);
  EXPECT_EQ(m->list_active_session_ids(), Ids{b});
}

TEST_F(AgentManagerTest, CancelTokens) {
  auto m = manager();
  auto missing = m->cancel_session("s1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_message(), "No active operation for session s1");

  base::CancellationToken first, second;
  ASSERT_TRUE(m->try_register_cancel_token("s1", first));
  EXPECT_TRUE(m->is_session_busy("s1"));
  auto busy = m->try_register_cancel_token("s1", second);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().full_message(), "Session 's1' is currently busy");

  ASSERT_TRUE(m->cancel_session("s1"));
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_TRUE(m->is_session_busy("s1"));

  m->unregister_cancel_token("s1");
  EXPECT_FALSE(m->is_session_busy("s1"));
  EXPECT_FALSE(m->cancel_session("s1"));

  base::CancellationToken kept;
  ASSERT_TRUE(m->try_register_cancel_token("s1", kept));
  m->unregister_cancel_token("s1");
  EXPECT_FALSE(kept.is_cancelled());
}

TEST_F(AgentManagerTest, RemovingASessionCancelsItsOperationAndDropsItsAgent) {
  auto m = manager(4);
  base::log::Capture capture;

  base::CancellationToken uncached;
  ASSERT_TRUE(m->try_register_cancel_token("not-loaded", uncached));
  m->remove_session_if_loaded("not-loaded");
  EXPECT_TRUE(uncached.is_cancelled());
  EXPECT_FALSE(m->is_session_busy("not-loaded"));
  EXPECT_EQ(count_prefix(capture, "Removed session"), 0u);

  const std::string id = new_session().id;
  auto agent = get(*m, id);
  base::CancellationToken running;
  ASSERT_TRUE(m->try_register_cancel_token(id, running));
  m->remove_session_if_loaded(id);
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_TRUE(m->list_active_session_ids().empty());
  EXPECT_FALSE(m->has_creation_lock(id));
  EXPECT_EQ(count(capture, "Removed session " + id), 1u);
  EXPECT_NE(get(*m, id), agent);
}

TEST_F(AgentManagerTest, AFailedBuildCachesNothingAndPrunesItsCreationLock) {
  auto m = manager(4);
  const std::string id = new_session().id;
  ASSERT_TRUE(sessions->update(id)
                  .recipe(base::Json{{"title", "t"}, {"response", {{"json_schema", base::Json::array()}}}})
                  .apply({}));
  auto failed = m->get_or_create_agent_with_runtime_context(id, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_message(), "json_schema must be an object");
  EXPECT_TRUE(m->list_active_session_ids().empty());
  EXPECT_FALSE(m->has_creation_lock(id));
}

TEST_F(AgentManagerTest, ARebuildRestoresExtensionsRecipeAndTheContextsHostChoices) {
  auto m = manager(4);
  const std::string id = new_session().id;
  const config::ExtensionConfig broken =
      config::ExtensionConfig::Stdio{.name = "Broken", .cmd = "/nonexistent/nuvex-test-server"};
  ASSERT_TRUE(Agent::with_config(agent_config())->persist_extension_configs({broken}, id));
  const base::Json schema{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  ASSERT_TRUE(
      sessions->update(id).recipe(base::Json{{"title", "t"}, {"response", {{"json_schema", schema}}}}).apply({}));

  RuntimeContext context;
  context.mcp_apps_enabled = false;
  auto built = m->get_or_create_agent_with_runtime_context(id, context);
  ASSERT_TRUE(built) << built.error().full_message();
  ASSERT_EQ(built->extension_results.size(), 1u);
  EXPECT_EQ(built->extension_results[0].name, "Broken");
  EXPECT_FALSE(built->extension_results[0].success);
  EXPECT_TRUE(built->agent->final_output()->has_tool());
  EXPECT_EQ(built->agent->mcp_apps_enabled(), false);
  EXPECT_FALSE(built->agent->get_provider());
}

// The row a caller hands over stands in for the store's only for its own
// session: an agent built on another session's row would take its settings.
TEST_F(AgentManagerTest, AGivenRowServesOnlyTheSessionItBelongsTo) {
  auto m = manager(4);
  const base::Json schema{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  const base::Json recipe{{"title", "t"}, {"response", {{"json_schema", schema}}}};
  const std::string with_recipe = new_session().id;
  ASSERT_TRUE(sessions->update(with_recipe).recipe(recipe).apply({}));
  const std::string plain = new_session().id;

  RuntimeContext other;
  other.stored_session = sessions->get_session(plain, false, {}).value();
  auto built = m->get_or_create_agent_with_runtime_context(with_recipe, std::move(other));
  ASSERT_TRUE(built) << built.error().full_message();
  EXPECT_TRUE(built->agent->final_output()->has_tool());  // read from the store

  // Its own row is used as given: the store no longer has it.
  const std::string gone = new_session().id;
  ASSERT_TRUE(sessions->update(gone).recipe(recipe).apply({}));
  RuntimeContext own;
  own.stored_session = sessions->get_session(gone, false, {}).value();
  ASSERT_TRUE(sessions->delete_session(gone, {}));
  auto rebuilt = m->get_or_create_agent_with_runtime_context(gone, std::move(own));
  ASSERT_TRUE(rebuilt) << rebuilt.error().full_message();
  EXPECT_TRUE(rebuilt->agent->final_output()->has_tool());
}

TEST_F(AgentManagerTest, AnAbsentContextValueDoesNotFallBackToTheTemplate) {
  auto config = agent_config();
  config.mcp_apps_enabled = true;
  config.host_info = agents::mcp_client::NuvexMcpHostInfo{};
  auto m = AgentManager::create(4, config);
  auto built = m->get_or_create_agent_with_runtime_context("never-stored", {});
  ASSERT_TRUE(built) << built.error().full_message();
  EXPECT_TRUE(built->created);
  EXPECT_EQ(built->agent->mcp_apps_enabled(), std::nullopt);
  EXPECT_FALSE(built->agent->host_info());
  EXPECT_FALSE(built->agent->get_provider());
}

TEST_F(AgentManagerTest, TheDefaultProviderServesAgentsWithoutOne) {
  auto config = agent_config();
  config.nuvex_mode = NuvexMode::Chat;
  auto m = AgentManager::create(4, config);
  auto fallback = std::make_shared<fakes::ScriptedProvider>();
  m->set_default_provider(fallback);

  const std::string id = new_session(NuvexMode::SmartApprove).id;
  auto agent = get(*m, id);
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent->get_provider(), fallback);
  EXPECT_EQ(fallback->mode_updates(), (std::vector<std::pair<std::string, NuvexMode>>{{id, NuvexMode::SmartApprove}}));
  auto row = stored(id);
  EXPECT_EQ(row.provider_name, "scripted");
  ASSERT_TRUE(row.model_config);
  EXPECT_EQ(row.model_config->model_name, "unknown");

  fallback->refuse_mode = provider_types::ProviderError::usage_error("no modes here");
  auto refused = m->get_or_create_agent(new_session().id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "Failed to propagate mode to provider: " +
                                                provider_types::ProviderError::usage_error("no modes here").display());
  EXPECT_EQ(m->list_active_session_ids(), Ids{id});
}

TEST(IsAuthRequired, FindsTheNotConfiguredErrorAnywhereInTheChain) {
  using provider_types::ProviderError;
  EXPECT_TRUE(provider_types::is_auth_required(ProviderError::not_configured().into_error()));
  EXPECT_TRUE(provider_types::is_auth_required(
      base::Error("Could not create provider").caused_by(ProviderError::not_configured().into_error())));
  EXPECT_TRUE(
      provider_types::is_auth_required(ProviderError::authentication("bad key").into_error().context("outer").caused_by(
          ProviderError::not_configured().into_error())));
  EXPECT_FALSE(provider_types::is_auth_required(ProviderError::authentication("bad key").into_error()));
  EXPECT_FALSE(provider_types::is_auth_required(base::Error("Provider is not configured")));
}

}  // namespace
}  // namespace nuvex::execution
