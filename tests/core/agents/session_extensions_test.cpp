#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_fixture.hpp"
#include "base/log.hpp"
#include "core/agents/extension_manager/manager_fixture.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::agents {
namespace {

using config::ExtensionConfig;
using extension_manager::testing_support::ScopedFactory;
using testing_support::AgentTest;

const std::filesystem::path& kServer = fakes::kEverythingServer;

class SessionExtensions : public AgentTest {
 protected:
  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());
  session::Session session = new_session();

  static ExtensionConfig platform(std::string name) { return ExtensionConfig::Platform{.name = std::move(name)}; }
  static ExtensionConfig broken() {
    return ExtensionConfig::Stdio{.name = "Broken", .cmd = "/nonexistent/nuvex-test-server"};
  }

  std::optional<std::vector<std::string>> stored_names() {
    auto state = session::EnabledExtensionsState::from_extension_data(stored(session.id).extension_data);
    if (!state) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : state->extensions) out.push_back(e.name());
    return out;
  }

  void store(std::vector<ExtensionConfig> extensions) {
    ASSERT_TRUE(agent->persist_extension_configs(extensions, session.id));
    session = stored(session.id);
  }

  static std::size_t count(const base::log::Capture& capture, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with(prefix);
    return n;
  }
};

TEST_F(SessionExtensions, BulkAddKeepsInputOrderAndStoresWhatIsConnected) {
  if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  ExtensionConfig everything =
      ExtensionConfig::Stdio{.name = "Everything", .cmd = "node", .args = {kServer.string(), "stdio"}};
  auto results = agent->add_extensions_bulk({broken(), everything}, session.id);
  ASSERT_TRUE(results) << results.error().full_message();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].name, "Broken");
  EXPECT_FALSE((*results)[0].success);
  EXPECT_TRUE((*results)[0].error);
  EXPECT_EQ((*results)[1], (ExtensionLoadResult{"Everything", true, std::nullopt}));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Everything"}));
  EXPECT_EQ(to_json((*results)[1]).dump(), R"({"name":"Everything","success":true,"error":null})");

  auto none = agent->add_extensions_bulk({}, session.id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionExtensions, BulkAddEndsAHandshakeThatNeverAnswersWhenItsTokenIsCancelled) {
  fakes::FakeMcpScript mute(base::Json{{"mode", "mute"}});
  ExtensionConfig stuck =
      ExtensionConfig::Stdio{.name = "Stuck", .cmd = NUVEX_FAKE_MCP_SERVER, .envs = config::Envs(mute.env())};
  base::CancellationToken abort;
  std::atomic<bool> returned = false;
  std::atomic<bool> server_killed = false;
  std::thread leave([&] {
    // Once the server holds a request it will never answer.
    for (int i = 0; i < 5000 && mute.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    abort.cancel();
    // A guard against a hang, not a measurement: a handshake that ignores
    // the token only ends when its server goes away.
    for (int i = 0; i < 1500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto startup = mute.startup(); !returned && startup) {
      server_killed = true;
      ::kill(startup->at("pid").get<pid_t>(), SIGKILL);
    }
  });
  auto results = agent->add_extensions_bulk({stuck}, session.id, abort);
  returned = true;
  leave.join();
  EXPECT_FALSE(server_killed) << "the handshake went on after its token was cancelled";
  EXPECT_FALSE(mute.received().empty());
  ASSERT_TRUE(results) << results.error().full_message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_FALSE((*results)[0].success);
  EXPECT_TRUE((*results)[0].error);
  EXPECT_FALSE(agent->extensions()->is_extension_enabled("Stuck"));
}

TEST_F(SessionExtensions, AddOneStoresTheSetAndAFailureStoresNothing) {
  ScopedFactory todo("todo");
  ASSERT_TRUE(agent->add_extension(platform("todo"), session.id));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"todo"}));
  EXPECT_FALSE(agent->add_extension(broken(), session.id));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"todo"}));
  auto missing = agent->add_extension(platform("todo"), "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().find("Failed to get session 'no-such-session': ") != std::string::npos)
      << missing.error().display();
}

TEST_F(SessionExtensions, RemoveTakesOnlyWhatTheSessionRecordsOnce) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  ASSERT_TRUE(agent->add_extension(platform("todo"), session.id));
  ASSERT_TRUE(agent->add_extension(platform("tom"), session.id));

  // Loaded but not recorded for this session: it stays.
  const auto other = new_session();
  ASSERT_TRUE(agent->persist_extension_configs({platform("todo")}, other.id));
  ASSERT_TRUE(agent->remove_extension("tom", other.id));
  EXPECT_TRUE(agent->extensions()->is_extension_enabled("tom"));

  ASSERT_TRUE(agent->remove_extension("Todo", session.id));
  EXPECT_FALSE(agent->extensions()->is_extension_enabled("todo"));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"tom"}));

  store({platform("tom"), platform("tom")});
  auto twice = agent->remove_extension("tom", session.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Duplicate session extension key 'tom'");
  EXPECT_TRUE(agent->extensions()->is_extension_enabled("tom"));
}

TEST_F(SessionExtensions, DiscardingSteersEmptiesOnlyThatSessionsQueue) {
  agent->steer(session.id, conversation::Message::user().with_text("one"));
  agent->steer("other", conversation::Message::user().with_text("two"));
  agent->discard_pending_steers(session.id);
  agent->discard_pending_steers("never-steered");
  EXPECT_FALSE(agent->has_pending_steers(session.id));
  EXPECT_TRUE(agent->has_pending_steers("other"));
}

TEST_F(SessionExtensions, RestoreConnectsTheStoredSetAndSkipsWhatRuns) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  store({platform("todo"), broken(), platform("tom")});

  auto results = agent->load_extensions_from_session(session);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (ExtensionLoadResult{"todo", true, std::nullopt}));
  EXPECT_FALSE(results[1].success);
  EXPECT_EQ(results[2], (ExtensionLoadResult{"tom", true, std::nullopt}));
  // Rewritten from what is connected, in the stored order whichever connect
  // finished first: a restore where everything comes up writes nothing.
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"todo", "tom"}));

  session = stored(session.id);
  auto again = agent->load_extensions_from_session(session);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& r : again) EXPECT_TRUE(r.success && !r.error) << r.name;
  EXPECT_EQ(todo.calls, 1);
  EXPECT_EQ(tom.calls, 1);
}

TEST_F(SessionExtensions, ARestoreKeepsTheStoredOrder) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  store({platform("tom"), platform("todo")});
  const std::string before = base::to_compact(to_json(stored(session.id).extension_data));
  for (int i = 0; i < 5; ++i) {
    auto fresh = Agent::with_config(agent_config());
    auto results = fresh->load_extensions_from_session(session);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(base::to_compact(to_json(stored(session.id).extension_data)), before);
  }
}

TEST_F(SessionExtensions, ASessionWithoutStoredStateRestoresNothing) {
  base::log::Capture capture;
  EXPECT_TRUE(agent->load_extensions_from_session(session).empty());
  EXPECT_EQ(count(capture, "No extensions found in session " + session.id + ". This is unexpected."), 1u);
  EXPECT_EQ(stored_names(), std::nullopt);
}

TEST_F(SessionExtensions, AProviderThatKeepsItsOwnContextRunsTheServersItself) {
  ScopedFactory todo("todo");
  auto provider = std::make_shared<fakes::ScriptedProvider>();
  provider->own_context = true;
  agent->provider_slot()->set(provider);
  ExtensionConfig remote = ExtensionConfig::StreamableHttp{.name = "Remote", .uri = "http://127.0.0.1:9/mcp"};
  store({broken(), remote, platform("todo")});

  auto results = agent->load_extensions_from_session(session);
  EXPECT_EQ(results, (std::vector<ExtensionLoadResult>{{"todo", true, std::nullopt}}));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Broken", "Remote", "todo"}));
}

TEST(HasUniquePersistedExtension, ZeroOneOrADuplicate) {
  const ExtensionConfig a = ExtensionConfig::Platform{.name = "todo"};
  EXPECT_EQ(has_unique_persisted_extension({}, "todo"), false);
  EXPECT_EQ(has_unique_persisted_extension({a}, "todo"), true);
  auto twice = has_unique_persisted_extension({a, a}, "todo");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Duplicate session extension key 'todo'");
}

}  // namespace
}  // namespace nuvex::agents
