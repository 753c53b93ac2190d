// The extension manager against real child processes (the scripted fake
// server), in-process platform extensions and a real session store.

#include "core/agents/extension_manager/manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "core/plugins/trust.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "protocol_types/recipe_extension_dto.hpp"
#include "store/config/extensions.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using base::Json;
using config::ExtensionConfig;
using testing::ScopedEnv;

using namespace testing_support;

TEST_F(ExtensionManagerTest, ConnectsOnceAndRestartsOnlyForARealChange) {
  fakes::FakeMcpScript script;
  ScopedEnv token("NUVEX_FAKE_TOKEN", "one");
  auto config = fake(script);
  std::get<ExtensionConfig::Stdio>(config.kind).env_keys = {"NUVEX_FAKE_TOKEN"};

  ASSERT_TRUE(manager->add_extension(config, std::nullopt, std::nullopt, session_id));
  ASSERT_EQ(starts(script).size(), 1u);
  const auto original = installed("fake");
  ASSERT_TRUE(original);
  EXPECT_EQ(starts(script)[0]["cwd"], first.path().string());
  EXPECT_EQ(starts(script)[0]["env"]["NUVEX_FAKE_TOKEN"], "one");
  EXPECT_EQ(starts(script)[0]["env"]["AGENT_SESSION_ID"], session_id);

  {
    // Unchanged: no process, no log line, the same record.
    base::log::Capture logs;
    ASSERT_TRUE(manager->add_extension(config, std::nullopt, std::nullopt, session_id));
    EXPECT_EQ(starts(script).size(), 1u);
    EXPECT_EQ(installed("fake"), original);
    EXPECT_TRUE(logs.records().empty());
  }

  {
    // A value that shows only once resolved is a change.
    ScopedEnv changed("NUVEX_FAKE_TOKEN", "two");
    base::log::Capture logs;
    ASSERT_TRUE(manager->add_extension(config, std::nullopt, std::nullopt, session_id));
    ASSERT_EQ(starts(script).size(), 2u);
    EXPECT_EQ(starts(script)[1]["env"]["NUVEX_FAKE_TOKEN"], "two");
    const bool logged = std::ranges::any_of(logs.records(), [](const auto& r) {
      return r.message == "extension changed, restarting" &&
             std::ranges::find(r.fields, std::pair<std::string, std::string>{"name", "fake"}) != r.fields.end();
    });
    EXPECT_TRUE(logged);
  }

  // Another directory restarts it there.
  ASSERT_TRUE(manager->add_extension(config, second.path()));
  ASSERT_EQ(starts(script).size(), 3u);
  EXPECT_EQ(starts(script)[2]["cwd"], second.path().string());
  EXPECT_EQ(manager->get_extension_configs(), std::vector<ExtensionConfig>{config});
}

TEST_F(ExtensionManagerTest, SessionIdOverridesAConfiguredAgentSessionId) {
  fakes::FakeMcpScript script;
  ASSERT_TRUE(manager->add_extension(fake(script, "Fake", {{"AGENT_SESSION_ID", "configured"}}), std::nullopt,
                                     std::nullopt, session_id));
  EXPECT_EQ(starts(script).at(0)["env"]["AGENT_SESSION_ID"], session_id);

  fakes::FakeMcpScript without;
  ASSERT_TRUE(manager->add_extension(fake(without, "Other", {{"AGENT_SESSION_ID", "configured"}}), first.path()));
  EXPECT_EQ(starts(without).at(0)["env"]["AGENT_SESSION_ID"], "configured");
}

TEST_F(ExtensionManagerTest, AStoredServerOfAnUntrustedProjectsPluginIsRefusedAtConnect) {
  const auto root = first.path() / ".agents" / "plugins" / "local";
  std::filesystem::create_directories(root);
  fakes::FakeMcpScript script;
  const auto config = fake(script, "local:s", {{"PLUGIN_ROOT", root.string()}});

  auto refused = manager->add_extension(config, first.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), extension::ExtensionError::Kind::SetupError);
  const std::string expected =
      "Plugin server 'local:s' belongs to untrusted project " + plugins::canonical_project(first.path()).string();
  EXPECT_NE(refused.error().display().find(expected), std::string::npos) << refused.error().display();
  EXPECT_TRUE(starts(script).empty());

  ASSERT_TRUE(plugins::trust_project(first.path()));
  ASSERT_TRUE(manager->add_extension(config, first.path()));
  EXPECT_EQ(starts(script).size(), 1u);
}

TEST_F(ExtensionManagerTest, AFailedReconnectLeavesTheOldOneServing) {
  fakes::FakeMcpScript script(Json::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})"));
  auto config = fake(script);
  ASSERT_TRUE(manager->add_extension(config, first.path()));
  const auto original = installed("fake");

  auto broken = config;
  std::get<ExtensionConfig::Stdio>(broken.kind).cmd = "/nonexistent/server";
  auto failed = manager->add_extension(broken, first.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(installed("fake"), original);
  EXPECT_EQ(manager->get_extension_configs(), std::vector<ExtensionConfig>{config});
  auto lease = manager->lease_for_working_dir(session_id, first.path());
  EXPECT_EQ(lease.tools().size(), 1u);  // the old server still answers
}

// A start is the handshake and the first tool listing. A server silent in
// either has not started: nothing is installed and its process ends. One that
// answers the listing, even with an error, has started, and so has one that
// ignores only the discover probe: the probe takes half of the bound.
TEST_F(ExtensionManagerTest, AServerSilentInItsHandshakeOrItsToolListHasNotStarted) {
  struct Case {
    const char* name;
    Json script;
    std::optional<std::string> error;
    std::uint64_t timeout = 1;
  };
  const Case cases[] = {
      {"silent handshake", Json{{"mode", "mute"}},
       "failed to initialize MCP client: no initialize response within PT1S"},
      {"silent tool list", Json::parse(R"({"answers":{"tools/list":{"never":true}}})"),
       "failed a client call to an MCP server: request timeout after PT1S"},
      {"tool list refused", Json::parse(R"({"answers":{"tools/list":{"error":{"code":-32601,"message":"no"}}}})"),
       std::nullopt},
      {"discover ignored", Json{{"mode", "silent-discover"}}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeMcpScript script(c.script);
    auto config = fake(script);
    std::get<ExtensionConfig::Stdio>(config.kind).timeout = c.timeout;
    auto added = manager->add_extension(config, std::nullopt, std::nullopt, session_id);
    if (!c.error) {
      EXPECT_TRUE(added) << added.error().display();
      EXPECT_TRUE(installed("fake"));
      manager->remove_extension("fake");
      continue;
    }
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), *c.error);
    EXPECT_FALSE(installed("fake"));
    ASSERT_EQ(starts(script).size(), 1u);
    const pid_t pid = starts(script)[0]["pid"];
    EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(pid); })) << pid;
  }
}

// The listing of the start serves the session's first turn: the server is not
// asked twice.
TEST_F(ExtensionManagerTest, TheStartsToolListServesTheFirstLease) {
  fakes::FakeMcpScript script(Json::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})"));
  ASSERT_TRUE(manager->add_extension(fake(script), std::nullopt, std::nullopt, session_id));
  auto lease = manager->lease_for_working_dir(session_id, first.path());
  ASSERT_EQ(lease.tools().size(), 1u);
  EXPECT_EQ(lease.tools()[0].name, "fake__echo");
  std::size_t listings = 0;
  for (const auto& m : script.received()) listings += m.value("method", "") == "tools/list";
  EXPECT_EQ(listings, 1u);
}

TEST_F(ExtensionManagerTest, OneConfigurationFromSettingsRecipeAndSessionConnectsOnce) {
  fakes::FakeMcpScript script;
  const std::string yaml =
      "extensions:\n  fake:\n    enabled: true\n    type: stdio\n    name: Fake\n    cmd: " + std::string(kFake) +
      "\n    args: []\n    envs:\n      FAKE_MCP_SCRIPT: " + script.env().at("FAKE_MCP_SCRIPT") +
      "\n      FAKE_MCP_RECORD: " + script.env().at("FAKE_MCP_RECORD") + "\n    description: ''\n    timeout: 300\n";
  fakes::write_file(config::Config::global().path(), yaml);
  std::vector<ExtensionConfig> from_settings;
  for (auto& c : config::extensions::get_enabled_extensions())
    if (c.key() == "fake") from_settings.push_back(c);
  ASSERT_EQ(from_settings.size(), 1u);

  Json recipe = to_json(from_settings[0]);
  auto dto = base::read_json_value<protocol_types::RecipeExtensionDto>(recipe);
  ASSERT_TRUE(dto) << dto.error().full_message();
  const auto from_recipe = ExtensionConfig::from(std::move(*dto));

  session::ExtensionData data;
  ASSERT_TRUE(session::EnabledExtensionsState({from_settings[0]}).to_extension_data(data));
  auto from_session = session::EnabledExtensionsState::from_extension_data(data);
  ASSERT_TRUE(from_session);

  for (const auto& config : std::vector<ExtensionConfig>{from_settings[0], from_recipe, from_session->extensions.at(0)})
    ASSERT_TRUE(manager->add_extension(config, std::nullopt, std::nullopt, session_id));
  EXPECT_EQ(starts(script).size(), 1u);
}

TEST_F(ExtensionManagerTest, PlatformExtensionsRunInProcessWithoutADirectory) {
  ScopedFactory developer("developer");
  // A builtin record under a platform key runs as that platform extension.
  ASSERT_TRUE(manager->add_extension(ExtensionConfig::Builtin{.name = "Developer"}, first.path()));
  ASSERT_TRUE(manager->add_extension(ExtensionConfig::Builtin{.name = "Developer"}, second.path()));
  EXPECT_EQ(developer.calls, 1);
  EXPECT_TRUE(developer.saw_manager);
  auto e = installed("developer");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->working_dir);
  EXPECT_TRUE(e->serves(second.path()));

  // A factory that gives no client installs nothing and is no error.
  ScopedFactory scheduler("scheduler", /*gives_client=*/false);
  ASSERT_TRUE(manager->add_extension(ExtensionConfig::Platform{.name = "Scheduler"}));
  EXPECT_EQ(scheduler.calls, 1);
  EXPECT_FALSE(manager->is_extension_enabled("scheduler"));
}

TEST_F(ExtensionManagerTest, UnknownPlatformAndUnbuiltTransportsFailClearly) {
  // A platform extension of the table that has no implementation yet.
  std::string unbuilt;
  for (const auto& [key, def] : *config::PLATFORM_EXTENSIONS)
    if (!agents::extension_manager::platform_extension_factory(key)) {
      unbuilt = key;
      break;
    }
  if (!unbuilt.empty()) {
    auto r = manager->add_extension(ExtensionConfig::Platform{.name = unbuilt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), extension::ExtensionError::Kind::SetupError);
    EXPECT_NE(r.error().display().find(unbuilt), std::string::npos) << r.error().display();
  }
  // A platform record whose key the table lacks goes to the built-in servers.
  auto builtin = manager->add_extension(ExtensionConfig::Platform{.name = "no-such-thing"});
  ASSERT_FALSE(builtin);
  EXPECT_FALSE(manager->is_extension_enabled("no-such-thing"));
}

TEST_F(ExtensionManagerTest, LeasesListExtensionsByKeyWhateverTheTableOrder) {
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    auto client = std::make_shared<fakes::FakeMcpClient>();
    manager->add_client(ExtensionConfig::Stdio{.name = name}, client);
  }
  std::vector<std::string> table, leased;
  for (const auto& c : manager->get_extension_configs()) table.push_back(c.key());
  for (const auto& e : manager->lease_for_working_dir(session_id, first.path()).extensions) leased.push_back(e->key);
  EXPECT_EQ(table, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(leased, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  manager->remove_extension("MID");
  manager->remove_extension("never added");
  table.clear();
  for (const auto& c : manager->get_extension_configs()) table.push_back(c.key());
  EXPECT_EQ(table, (std::vector<std::string>{"zeta", "alpha"}));
}

TEST_F(ExtensionManagerTest, CurrentLeaseFollowsTheStoredDirectory) {
  fakes::FakeMcpScript a, b;
  ASSERT_TRUE(manager->add_extension(fake(a, "A"), first.path()));
  ASSERT_TRUE(manager->add_extension(fake(b, "B"), second.path()));
  auto keys = [](const ExtensionLease& lease) {
    std::vector<std::string> out;
    for (const auto& e : lease.extensions) out.push_back(e->key);
    return out;
  };
  EXPECT_EQ(keys(manager->current_lease(session_id)), std::vector<std::string>{"a"});
  EXPECT_EQ(keys(manager->current_lease("missing", second.path())), std::vector<std::string>{"b"});
  EXPECT_EQ(keys(manager->current_lease("missing")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ExtensionManagerTest, SessionSnapshotReadsTheSessionAgain) {
  fakes::FakeMcpScript a, b;
  ASSERT_TRUE(manager->add_extension(fake(a, "A"), first.path()));
  ASSERT_TRUE(manager->add_extension(fake(b, "B"), second.path()));
  auto stale = *sessions->get_session(session_id, false, {});
  ASSERT_TRUE(sessions->update(session_id).working_dir(second.path()).apply({}));

  auto [fresh, lease] = manager->current_session_snapshot(stale);
  EXPECT_EQ(fresh.working_dir, second.path());
  EXPECT_FALSE(fresh.conversation);  // asked without messages, read without them
  ASSERT_EQ(lease.extensions.size(), 1u);
  EXPECT_EQ(lease.extensions[0]->key, "b");

  // A session the store does not know is taken as given.
  auto unknown = stale;
  unknown.id = "unknown";
  unknown.working_dir = first.path();
  auto [kept, kept_lease] = manager->current_session_snapshot(unknown);
  EXPECT_EQ(kept.id, "unknown");
  EXPECT_EQ(kept_lease.extensions.at(0)->key, "a");
}

TEST_F(ExtensionManagerTest, StrictSnapshotReadsTheStoredRowOrFails) {
  fakes::FakeMcpScript a, b;
  ASSERT_TRUE(manager->add_extension(fake(a, "A"), first.path()));
  ASSERT_TRUE(manager->add_extension(fake(b, "B"), second.path()));
  ASSERT_TRUE(sessions->update(session_id).working_dir(second.path()).apply({}));

  auto snapshot = manager->session_snapshot(session_id);
  ASSERT_TRUE(snapshot) << snapshot.error().full_message();
  EXPECT_EQ(snapshot->first.working_dir, second.path());
  EXPECT_FALSE(snapshot->first.conversation);
  ASSERT_EQ(snapshot->second.extensions.size(), 1u);
  EXPECT_EQ(snapshot->second.extensions[0]->key, "b");

  // No stale copy to fall back on: an unknown session is an error.
  auto missing = manager->session_snapshot("20990101_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Session not found");
}

TEST(HiddenExtensions, OnlyHiddenPlatformRows) {
  for (const auto& [key, def] : *config::PLATFORM_EXTENSIONS) EXPECT_EQ(is_hidden_extension(key), def.hidden) << key;
  EXPECT_FALSE(is_hidden_extension("my server"));
}

TEST_F(ExtensionManagerTest, UpdateWorkingDirMovesEveryExtensionAndReportsEveryFailure) {
  ScopedFactory developer("developer");
  fakes::FakeMcpScript good;
  // Started as "./server", found only where a copy of it lies.
  fakes::FakeMcpScript lost_a, lost_b;
  std::filesystem::create_symlink(kFake, first.path() / "server");
  auto relative = [&](const fakes::FakeMcpScript& s, std::string name) {
    auto c = fake(s, std::move(name));
    std::get<ExtensionConfig::Stdio>(c.kind).cmd = "./server";
    return c;
  };
  ASSERT_TRUE(
      manager->add_extension(ExtensionConfig::Platform{.name = "developer"}, std::nullopt, std::nullopt, session_id));
  ASSERT_TRUE(manager->add_extension(relative(lost_a, "Lost A"), std::nullopt, std::nullopt, session_id));
  ASSERT_TRUE(manager->add_extension(fake(good, "Good"), std::nullopt, std::nullopt, session_id));
  ASSERT_TRUE(manager->add_extension(relative(lost_b, "Lost B"), std::nullopt, std::nullopt, session_id));
  const auto platform = installed("developer");

  auto moved = manager->update_working_dir(second.path(), session_id, std::nullopt);
  ASSERT_FALSE(moved);
  const std::string text = moved.error().display();
  EXPECT_EQ(moved.error().kind(), extension::ExtensionError::Kind::SetupError);
  EXPECT_TRUE(text.starts_with("error during extension setup: losta: IO error: ")) << text;
  EXPECT_NE(text.find("; lostb: IO error: "), std::string::npos) << text;

  // The good one moved although one before it failed; the platform one stayed.
  ASSERT_EQ(starts(good).size(), 2u);
  EXPECT_EQ(starts(good)[1]["cwd"], second.path().string());
  EXPECT_EQ(installed("developer"), platform);
  EXPECT_EQ(developer.calls, 1);
  EXPECT_EQ(sessions->get_session(session_id, false, {})->working_dir, second.path());

  // One failure alone comes back unchanged.
  manager->remove_extension("Lost B");
  auto again = manager->update_working_dir(first.path(), session_id, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();  // "./server" exists in `first`
  auto back = manager->update_working_dir(second.path(), session_id, std::nullopt);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), extension::ExtensionError::Kind::IoError) << back.error().display();
}

TEST_F(ExtensionManagerTest, AnInstallationThatLostTheRaceIsDiscarded) {
  fakes::FakeMcpScript script;
  auto config = fake(script);
  ASSERT_TRUE(manager->add_extension(config, first.path()));
  const auto stale = installed("fake");
  // Someone else replaced it meanwhile.
  ASSERT_TRUE(manager->add_extension(config, second.path()));
  const auto replacement = installed("fake");
  ASSERT_TRUE(manager->add_extension_if_current(config, first.path(), std::nullopt, std::nullopt, stale));
  EXPECT_EQ(installed("fake"), replacement);
}

TEST_F(ExtensionManagerTest, ResolveTimeout) {
  EXPECT_EQ(resolve_timeout(5), 5u);
  EXPECT_EQ(resolve_timeout(std::nullopt), 300u);
  {
    ScopedEnv bad("NUVEX_DEFAULT_EXTENSION_TIMEOUT", "soon");
    EXPECT_EQ(resolve_timeout(std::nullopt), 300u);
  }
  ScopedEnv set("NUVEX_DEFAULT_EXTENSION_TIMEOUT", "12");
  EXPECT_EQ(resolve_timeout(std::nullopt), 12u);
}

TEST_F(ExtensionManagerTest, McpAppsFollowTheHostWhenItDeclaresExtensions) {
  struct Case {
    std::optional<mcp_client::NuvexMcpHostInfo> host;
    bool flag;
    bool expected;
  };
  mcp_client::NuvexMcpHostInfo declares_ui, declares_none, silent;
  declares_ui.extensions = {{"io.modelcontextprotocol/ui", Json::object()}};
  declares_ui.declared_extensions = true;
  declares_none.declared_extensions = true;
  const Case cases[] = {{std::nullopt, true, true},
                        {std::nullopt, false, false},
                        {declares_ui, false, true},
                        {declares_none, true, false},
                        {silent, true, true}};
  for (const auto& c : cases) {
    ExtensionManager::Options options;
    options.capabilities.host_info = c.host;
    options.capabilities.mcp_ui = c.flag;
    auto m = ExtensionManager::create(std::move(options));
    EXPECT_EQ(m->hydrate_mcp_apps(), c.expected);
    EXPECT_EQ(m->lease_for_working_dir("s", std::nullopt).mcp_apps, c.expected);
  }
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
