// The provider methods over an in-process ACP connection, on a temp settings
// root with the keyring off and the built-in registry: settings and secrets
// of one provider, configured status, inventory refresh against a loopback
// models endpoint, and the list of stored credentials.

#include "acp/providers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "base/deadline.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using testing::ScopedEnv;
using namespace std::chrono_literals;

class ProviderMethods : public fakes::SettingsRootTest {
 protected:
  ProviderMethods()
      : fakes::SettingsRootTest({"OPENAI_API_KEY", "OPENAI_HOST", "OPENAI_BASE_PATH", "ANTHROPIC_API_KEY",
                                 "NUVEX_PROVIDER", "NUVEX_MODEL", "VELMORA_VODEVER_ONLY"}) {
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    agent_ = make_agent();
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(agent_));
  }

  std::shared_ptr<NuvexAcpAgent> make_agent() {
    auto agent = server_->create_agent();
    EXPECT_TRUE(agent) << agent.error().full_message();
    return *agent;
  }

  // The answer of `_nuvex/unstable/<method>`: its result, or {"error": the error object}.
  Json call(std::string_view method, Json params) {
    auto answer = client_->connection().request("_nuvex/unstable/" + std::string(method), std::move(params), {},
                                                base::deadline_after(20s));
    if (answer) return *answer;
    EXPECT_EQ(answer.error().kind, jsonrpc::CallError::Kind::Remote) << answer.error().detail;
    return Json{{"error", jsonrpc::to_json(answer.error().remote)}};
  }

  // The provider's stored entry once no refresh of it is under way.
  inventory::ProviderInventoryEntry settled_entry(const std::string& provider_id) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto entry = agent_->provider_inventory()->find_entry_for_provider(provider_id);
      if (entry && !entry->refreshing && (entry->last_updated_at || entry->last_refresh_error)) return *entry;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the refresh of " << provider_id << " did not end";
        return entry.value_or(inventory::ProviderInventoryEntry{});
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
};

Json models_list(std::initializer_list<const char*> ids) {
  Json data = Json::array();
  for (const char* id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

// ---- status ----

TEST_F(ProviderMethods, StatusAnswersEachKnownIdOnceSortedAndUnknownOnesAsNotConfigured) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  ASSERT_TRUE(config::providers::set_provider_entry(config::Config::global(), "claude-acp",
                                                    {.enabled = true, .model = "current", .configured = true}));
  auto answer = call("providers/config/status", {{"providerIds", {"openai", "no-such", "claude-acp", "openai"}}});
  EXPECT_EQ(answer, (Json{{"statuses",
                           {{{"providerId", "claude-acp"}, {"isConfigured", true}},
                            {{"providerId", "no-such"}, {"isConfigured", false}},
                            {{"providerId", "openai"}, {"isConfigured", true}}}}}));

  // An ACP provider's entry must be both enabled and configured.
  ASSERT_TRUE(config::providers::set_provider_entry(config::Config::global(), "claude-acp",
                                                    {.enabled = true, .model = "current", .configured = false}));
  EXPECT_FALSE(agent_->provider_config_status("claude-acp").is_configured);
}

TEST_F(ProviderMethods, StatusWithoutIdsCoversEveryRegisteredProviderSorted) {
  auto listed = providers::init::providers();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& [metadata, type] : *listed) names.push_back(metadata.name);
  std::ranges::sort(names);
  ASSERT_GT(names.size(), kProviderStatusConcurrency);

  std::vector<std::string> answered;
  for (const auto& status : agent_->provider_config_statuses({})) answered.push_back(status.provider_id);
  EXPECT_EQ(answered, names);
  EXPECT_EQ(call("providers/config/status", Json::object())["statuses"].size(), names.size());
}

// ---- inventory refresh ----

TEST_F(ProviderMethods, ARefreshInFlightMakesOthersSkipTheProviderOnAnyConnectionUntilItEnds) {
  fakes::FakeProviderServer models;
  models.route("GET", "/v1/models", {fakes::FakeReply::json(200, models_list({"gpt-4o", "gpt-4o-mini"}))});
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  models.on_call("GET", "/v1/models", [opened](int call) {
    if (call == 1) opened.wait();
  });
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  ScopedEnv host("OPENAI_HOST", models.origin().c_str());

  EXPECT_EQ(call("providers/inventory/refresh", {{"providerIds", {"openai"}}}),
            (Json{{"started", {"openai"}}, {"skipped", Json::array()}}));
  // Another connection, with an inventory service of its own, sees the key taken.
  auto other = make_agent();
  auto second = other->start_provider_inventory_refresh({"openai"});
  ASSERT_TRUE(second);
  EXPECT_EQ(
      base::to_json_value(*second),
      (Json{{"started", Json::array()}, {"skipped", {{{"providerId", "openai"}, {"reason", "already_refreshing"}}}}}));

  gate.set_value();
  auto entry = settled_entry("openai");
  EXPECT_FALSE(entry.last_refresh_error) << *entry.last_refresh_error;
  std::vector<std::string> ids;
  for (const auto& m : entry.models) ids.push_back(m.id);
  EXPECT_NE(std::ranges::find(ids, "gpt-4o"), ids.end());

  EXPECT_EQ(call("providers/inventory/refresh", {{"providerIds", {"openai"}}})["started"], Json({"openai"}));
  (void)settled_entry("openai");
  EXPECT_EQ(models.count("GET", "/v1/models"), 2U);
}

TEST_F(ProviderMethods, RefreshListsSkipsInIdOrderAndAFailingProviderKeepsItsError) {
  fakes::FakeProviderServer models;
  models.route("GET", "/v1/models", {fakes::FakeReply::json(401, {{"error", {{"message", "key revoked"}}}})});
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  ScopedEnv host("OPENAI_HOST", models.origin().c_str());

  auto answer = call("providers/inventory/refresh", {{"providerIds", {"openai", "zzz", "anthropic", "zzz"}}});
  EXPECT_EQ(answer, (Json{{"started", {"openai"}},
                          {"skipped",
                           {{{"providerId", "anthropic"}, {"reason", "not_configured"}},
                            {{"providerId", "zzz"}, {"reason", "unknown_provider"}}}}}));

  auto entry = settled_entry("openai");
  ASSERT_TRUE(entry.last_refresh_error);
  EXPECT_FALSE(entry.last_updated_at);
  const auto dto = inventory_entry_to_dto(entry);
  EXPECT_EQ(dto.last_refresh_error, entry.last_refresh_error);
  EXPECT_NE(dto.last_refresh_error->find("key revoked"), std::string::npos) << *dto.last_refresh_error;
  EXPECT_TRUE(dto.last_refresh_attempt_at);
  // The failed job released its key.
  EXPECT_EQ(call("providers/inventory/refresh", {{"providerIds", {"openai"}}})["started"], Json({"openai"}));
  (void)settled_entry("openai");
}

TEST(InventoryEntryDto, StaleOnlyForARefreshableListUpdatedMoreThanADayAgo) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  struct Case {
    std::optional<std::chrono::seconds> age;
    bool supports_refresh;
    bool stale;
  } cases[] = {
      {86'400s, true, false},      {86'401s, true, true}, {86'401s, false, false},
      {std::nullopt, true, false}, {-5s, true, false},
  };
  for (const auto& c : cases) {
    inventory::ProviderInventoryEntry entry;
    entry.supports_refresh = c.supports_refresh;
    if (c.age) entry.last_updated_at = now - *c.age;
    EXPECT_EQ(inventory_entry_to_dto(entry, now).stale, c.stale)
        << (c.age ? c.age->count() : -1) << " refreshable " << c.supports_refresh;
  }
}

}  // namespace
}  // namespace nuvex::acp
