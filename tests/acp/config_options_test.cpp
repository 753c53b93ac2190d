// Changing a session's options over ACP, the updates a provider's
// thinking-effort changes and a model-list refresh bring the client, and
// generated session names, on a temp settings root with a configured
// provider. Where a provider must publish or list on cue, the session's
// provider is swapped for a scripted one of the same name.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp/session_names.hpp"
#include "acp/sessions/thinking_effort.hpp"
#include "base/log.hpp"
#include "core/inventory/refresh.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/provider_error.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using testing::ScopedEnv;

class ConfigOptions : public fakes::SettingsRootTest {
 protected:
  ConfigOptions() {
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    EXPECT_TRUE(agent) << agent.error().full_message();
    agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(agent_));
  }

  fakes::FakeAcpClient& client() { return *client_; }
  session::SessionManager& store() { return *agent_->context().session_manager; }

  // A new session whose two set-up notifications are already in.
  std::string open_session() {
    acp_sdk::NewSessionRequest request;
    request.cwd = root().string();
    const std::size_t before = client().script().notifications().size();
    auto created = client()->new_session(request);
    EXPECT_TRUE(created);
    EXPECT_TRUE(client().script().wait_for_notifications(before + 2));
    return created ? created->session_id : std::string();
  }

  // Puts a scripted provider of the configured name in the session's agent
  // and subscribes the client to its thinking-effort changes.
  std::shared_ptr<fakes::ScriptedProvider> script_provider(const std::string& session_id) {
    auto agent = agent_->sessions().get_session_agent(session_id);
    EXPECT_TRUE(agent);
    auto scripted = std::make_shared<fakes::ScriptedProvider>("openai");
    scripted->publish_effort_support({provider_types::ThinkingEffortSupport::StandardLevels{}});
    auto config = (*agent)->model_config_for_session(session_id);
    EXPECT_TRUE(config) << config.error().full_message();
    EXPECT_TRUE((*agent)->update_provider(scripted, *config, session_id));
    agent_->sessions().subscribe_thinking_effort_updates(session_id, *agent);
    return scripted;
  }

  acp_sdk::CallResult<acp_sdk::SetSessionConfigOptionResponse> set(const std::string& session_id,
                                                                   const std::string& option,
                                                                   std::variant<std::string, bool> value) {
    return client()->set_session_config_option({session_id, option, std::move(value), std::nullopt});
  }

  // The config_option_updates the client received for the session.
  std::vector<std::vector<acp_sdk::SessionConfigOption>> option_updates(const std::string& session_id) {
    std::vector<std::vector<acp_sdk::SessionConfigOption>> out;
    for (auto& n : client().script().session_updates()) {
      if (n.session_id != session_id) continue;
      if (auto* u = std::get_if<acp_sdk::ConfigOptionUpdate>(&n.update)) out.push_back(u->config_options);
    }
    return out;
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  // Nothing listens there: model discovery fails at once, off the network.
  ScopedEnv host_{"OPENAI_HOST", "http://127.0.0.1:9"};
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
};

template <class T>
Json error_of(const acp_sdk::CallResult<T>& result) {
  if (result) return Json::object();
  EXPECT_EQ(result.error().kind, jsonrpc::CallError::Kind::Remote) << result.error().detail;
  return jsonrpc::to_json(result.error().remote);
}

Json invalid_params(std::string data) { return Json{{"code", -32602}, {"message", "Invalid params"}, {"data", data}}; }

const acp_sdk::SessionConfigSelect& select_of(const std::vector<acp_sdk::SessionConfigOption>& options,
                                              std::string_view id) {
  for (const auto& o : options)
    if (o.id == id) return std::get<acp_sdk::SessionConfigSelect>(o.kind);
  ADD_FAILURE() << "no option " << id;
  static const acp_sdk::SessionConfigSelect none{};
  return none;
}

std::vector<std::string> choice_values(const acp_sdk::SessionConfigSelect& select) {
  std::vector<std::string> out;
  for (const auto& c : std::get<std::vector<acp_sdk::SessionConfigSelectOption>>(select.options))
    out.push_back(c.value);
  return out;
}

TEST_F(ConfigOptions, RefusalsNameTheFaultAndChangeNothing) {
  const std::string id = open_session();
  struct Case {
    std::string session;
    std::string option;
    std::variant<std::string, bool> value;
    Json error;
  } cases[] = {
      // A boolean is refused before the session is looked up.
      {"nope", "model", true, invalid_params("Expected a value ID")},
      {id, "foo", std::string("x"), invalid_params("Unsupported config option: foo")},
      {id, "Model", std::string("x"), invalid_params("Unsupported config option: Model")},
      {"nope", "model", std::string("x"),
       Json{{"code", -32002}, {"message", "Resource not found"}, {"data", "Session not found: nope"}}},
      {id, "mode", std::string("AUTO"), invalid_params("Invalid mode: AUTO")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(set(c.session, c.option, c.value)), c.error) << c.option;
  }

  auto unknown_effort = error_of(set(id, "thinking_effort", std::string("lots")));
  EXPECT_EQ(unknown_effort["code"], -32602);
  const std::string data = unknown_effort["data"].get<std::string>();
  EXPECT_TRUE(data.starts_with("Failed to update thinking effort: ")) << data;
  EXPECT_NE(data.find("Invalid thinking effort"), std::string::npos) << data;

  // An unregistered provider fails its set-up; the session keeps its own.
  const auto unknown_provider = error_of(set(id, "provider", std::string("no-such-provider")));
  const std::string provider_data = unknown_provider.value("data", std::string());
  EXPECT_TRUE(provider_data.starts_with("Invalid model config: ") ||
              provider_data.starts_with("Failed to recreate provider: "))
      << unknown_provider.dump();
  auto row = store().get_session(id, false, {});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider_name, "openai");
  EXPECT_EQ(row->model_config->model_name, "gpt-4o");
  EXPECT_EQ(row->nuvex_mode, conversation::NuvexMode::Auto);
  EXPECT_TRUE(option_updates(id).empty());
}

TEST_F(ConfigOptions, AChangeIsStoredAndItsOptionsGoOutBeforeTheReply) {
  const std::string id = open_session();

  auto effort = set(id, "thinking_effort", std::string("XHIGH"));
  ASSERT_TRUE(effort) << error_of(effort).dump();
  auto row = store().get_session(id, false, {});
  ASSERT_TRUE(row && row->model_config);
  EXPECT_EQ(row->model_config->thinking_effort(), provider_types::ThinkingEffort::Max);
  // The reader hands notifications over in order: the update is in before
  // the reply resolved the call, and carries the reply's options.
  ASSERT_EQ(option_updates(id).size(), 1u);
  EXPECT_EQ(option_updates(id).back(), effort->config_options);

  // Through this request a mode change brings the options, not a mode update.
  auto mode = set(id, "mode", std::string("chat"));
  ASSERT_TRUE(mode) << error_of(mode).dump();
  EXPECT_EQ(select_of(mode->config_options, "mode").current_value, "chat");
  EXPECT_EQ(store().get_session(id, false, {})->nuvex_mode, conversation::NuvexMode::Chat);
  for (const auto& n : client().script().session_updates())
    EXPECT_FALSE(std::holds_alternative<acp_sdk::CurrentModeUpdate>(n.update));
  EXPECT_EQ(option_updates(id).size(), 2u);

  std::vector<std::string> ids;
  for (const auto& o : mode->config_options) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"provider", "mode", "model", "thinking_effort"}));
}

TEST_F(ConfigOptions, ProviderChoiceKeepsTheModelOfTheSameProviderAndNuvexTakesTheDefaults) {
  const std::string id = open_session();
  auto model = set(id, "model", std::string("gpt-4.1"));
  ASSERT_TRUE(model) << error_of(model).dump();
  EXPECT_EQ(select_of(model->config_options, "model").current_value, "gpt-4.1");

  auto same = set(id, "provider", std::string("openai"));
  ASSERT_TRUE(same) << error_of(same).dump();
  EXPECT_EQ(store().get_session(id, false, {})->model_config->model_name, "gpt-4.1");

  // The default provider is the current one, yet the model goes back to the
  // configured default; "nuvex" itself is never stored.
  auto defaults = set(id, "provider", std::string("nuvex"));
  ASSERT_TRUE(defaults) << error_of(defaults).dump();
  auto row = store().get_session(id, false, {});
  EXPECT_EQ(row->provider_name, "openai");
  EXPECT_EQ(row->model_config->model_name, "gpt-4o");
  EXPECT_EQ(select_of(defaults->config_options, "provider").current_value, "openai");
  EXPECT_EQ(select_of(defaults->config_options, "model").current_value, "gpt-4o");
}

TEST_F(ConfigOptions, EachThinkingEffortChangeBringsOneUpdateExceptForAClosedSession) {
  const std::string closed = open_session();
  const std::string open = open_session();
  auto closed_provider = script_provider(closed);
  auto open_provider = script_provider(open);

  open_provider->publish_effort_support({provider_types::ThinkingEffortSupport::NoEffortControl{}});
  ASSERT_TRUE(client().script().wait_for_notifications(5));
  auto updates = option_updates(open);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(choice_values(select_of(updates[0], "thinking_effort")), std::vector<std::string>{"off"});

  ASSERT_TRUE(client()->close_session({closed, std::nullopt}));
  closed_provider->publish_effort_support({provider_types::ThinkingEffortSupport::NoEffortControl{}});
  // The forwarder takes session ids in order: once the open session's
  // second update is in, the closed one's change has been passed over.
  open_provider->publish_effort_support({provider_types::ThinkingEffortSupport::StandardLevels{}});
  ASSERT_TRUE(client().script().wait_for_notifications(6));
  EXPECT_EQ(option_updates(open).size(), 2u);
  EXPECT_TRUE(option_updates(closed).empty());
  EXPECT_EQ(client().script().notifications().size(), 6u);
}

class ConfigChangeRefresh : public ConfigOptions {
 protected:
  void SetUp() override {
    id_ = open_session();
    provider_ = script_provider(id_);
    auto described = agent_->context().provider_inventory->describe_provider("openai");
    ASSERT_TRUE(described && *described);
    identity_ = (*described)->identity;
    // An earlier refresh left one model.
    ASSERT_TRUE(
        agent_->context().provider_inventory->storage().store_refreshed_models_for_identity(identity_, {"old-model"}));
  }

  inventory::RefreshJob plan() {
    auto plan = inventory::plan_refresh_jobs(*agent_->context().provider_inventory, {"openai"});
    EXPECT_TRUE(plan) << plan.error().full_message();
    EXPECT_EQ(plan->jobs.size(), 1u);
    return plan->jobs.at(0);
  }

  void run(const inventory::RefreshJob& job, const std::string& provider_name = "openai") {
    run_config_change_refresh(agent_->sessions(), *agent_->connection().client_connection(), id_, provider_name, job,
                              inventory::RefreshGuard(job.identity.inventory_key));
  }

  inventory::InventorySnapshot snapshot() {
    auto read = agent_->context().provider_inventory->storage().read_snapshot(identity_.inventory_key);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : inventory::InventorySnapshot{};
  }

  std::string id_;
  std::shared_ptr<fakes::ScriptedProvider> provider_;
  inventory::InventoryIdentity identity_;
};

TEST_F(ConfigChangeRefresh, AStoredRefreshBringsOneUpdateWithTheNewModels) {
  provider_->recommended = std::vector<std::string>{"gpt-4o", "fresh-model"};
  const auto job = plan();
  const std::size_t before = client().script().notifications().size();
  run(job);

  std::vector<std::string> stored;
  for (const auto& m : snapshot().models) stored.push_back(m.id);
  EXPECT_EQ(stored, (std::vector<std::string>{"gpt-4o", "fresh-model"}));
  EXPECT_FALSE(snapshot().last_refresh_error);
  EXPECT_FALSE(inventory::refreshing_keys::contains(identity_.inventory_key));

  ASSERT_TRUE(client().script().wait_for_notifications(before + 1));
  auto updates = option_updates(id_);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(choice_values(select_of(updates[0], "model")), (std::vector<std::string>{"gpt-4o", "fresh-model"}));
}

TEST_F(ConfigChangeRefresh, AFailedRefreshStoresWhyAndSendsNothing) {
  std::optional<ScopedEnv> organization;
  struct Case {
    std::string name;
    std::string provider_name;
    std::function<void(fakes::ScriptedProvider&)> script;
    std::string error;
  } cases[] = {
      {"provider changed", "anthropic", [](auto&) {}, "provider changed before inventory refresh completed"},
      // A setting that names another account gives the provider another
      // identity than the one the job was planned for.
      {"identity changed", "openai", [&](auto&) { organization.emplace("OPENAI_ORGANIZATION", "org-2"); },
       "provider inventory identity changed before refresh completed"},
      {"listing refused", "openai",
       [](auto& p) { p.recommended = std::unexpected(provider_types::ProviderError::server_error("down")); },
       provider_types::ProviderError::server_error("down").display()},
      {"listing threw", "openai", [](auto& p) { p.listing_throws = true; }, "provider inventory refresh task panicked"},
  };
  for (const auto& c : cases) {
    const auto job = plan();
    c.script(*provider_);
    run(job, c.provider_name);
    organization.reset();
    EXPECT_EQ(snapshot().last_refresh_error, c.error) << c.name;
    ASSERT_EQ(snapshot().models.size(), 1u) << c.name;
    EXPECT_EQ(snapshot().models[0].id, "old-model") << c.name;
    EXPECT_FALSE(inventory::refreshing_keys::contains(identity_.inventory_key)) << c.name;
  }
  EXPECT_TRUE(option_updates(id_).empty());
}

TEST_F(ConfigOptions, ChoosingAProviderStartsItsRefreshAfterTheReply) {
  const std::string id = open_session();
  auto chosen = set(id, "provider", std::string("openai"));
  ASSERT_TRUE(chosen) << error_of(chosen).dump();
  auto described = agent_->context().provider_inventory->describe_provider("openai");
  ASSERT_TRUE(described && *described);
  const auto key = (*described)->identity.inventory_key;
  // Nothing answers at the provider's address, so the refresh ends with an
  // error stored for its key.
  std::optional<std::string> error;
  for (int i = 0; i < 500 && !error; ++i) {
    auto read = agent_->context().provider_inventory->storage().read_snapshot(key);
    if (read && *read && (*read)->last_refresh_error && !inventory::refreshing_keys::contains(key))
      error = (*read)->last_refresh_error;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(option_updates(id).size(), 1u);  // the reply's own
}

TEST_F(ConfigOptions, GeneratedNamesReachTheClientUnlessNamingIsOff) {
  const std::string id = open_session();
  auto agent = agent_->sessions().get_session_agent(id);
  ASSERT_TRUE(agent && (*agent)->session_name_sender());
  session::SessionNameUpdate update{id, "Trip plans", 4, session::TimePoint{std::chrono::seconds(1'700'000'000)},
                                    false};
  const std::size_t before = client().script().notifications().size();
  ASSERT_TRUE((*agent)->session_name_sender()->send(update));
  ASSERT_TRUE(client().script().wait_for_notifications(before + 1));
  EXPECT_EQ(client().script().notifications().back().params,
            (Json{{"sessionId", id},
                  {"update",
                   {{"sessionUpdate", "session_info_update"},
                    {"title", "Trip plans"},
                    {"updatedAt", "2023-11-14T22:13:20Z"},
                    {"_meta", {{"messageCount", 4}, {"userSetName", false}}}}}}));

  ScopedEnv off("NUVEX_DISABLE_SESSION_NAMING", "true");
  AcpServerFactoryConfig config;
  config.config_dir = config::Paths::config_dir();
  config.builtins.default_builtins.clear();
  AcpServer server(std::move(config));
  auto quiet = server.create_agent();
  ASSERT_TRUE(quiet);
  fakes::FakeAcpClient quiet_client(std::make_shared<NuvexAcpHandler>(*quiet));
  acp_sdk::NewSessionRequest request;
  request.cwd = root().string();
  auto created = quiet_client->new_session(request);
  ASSERT_TRUE(created);
  auto quiet_agent = (*quiet)->sessions().get_session_agent(created->session_id);
  ASSERT_TRUE(quiet_agent);
  EXPECT_FALSE((*quiet_agent)->session_name_sender());
}

TEST_F(ConfigOptions, TheNamesOfAllOfAClientsSessionsComeThroughOneNotifierInOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(open_session());
  const std::size_t before = client().script().notifications().size();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto agent = agent_->sessions().get_session_agent(*it);
    ASSERT_TRUE(agent && (*agent)->session_name_sender());
    ASSERT_TRUE((*agent)->session_name_sender()->send({*it, "Name of " + *it, 2, {}, false}));
  }
  ASSERT_TRUE(client().script().wait_for_notifications(before + ids.size()));
  std::vector<std::string> order;
  const auto notifications = client().script().notifications();
  for (std::size_t i = before; i < notifications.size(); ++i)
    order.push_back(notifications[i].params["sessionId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{ids.rbegin(), ids.rend()}));
}

// Warnings of every thread (the notifier runs on the pool), installed once
// for the whole binary: a replaced sink is never freed.
struct WarningLog {
  std::mutex mu;
  std::vector<base::log::Record> records;

  void clear() {
    std::lock_guard lock(mu);
    records.clear();
  }
  std::vector<std::string> session_ids_of(std::string_view message) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.message != message) continue;
      for (const auto& [k, v] : r.fields)
        if (k == "session_id") out.push_back(v);
    }
    return out;
  }
};

WarningLog& warning_log() {
  struct Sink : base::log::Sink {
    explicit Sink(WarningLog* log) : log(log) {}
    bool enabled(base::log::Level level, std::string_view) const override { return level == base::log::Level::Warn; }
    void write(const base::log::Record& record) override {
      std::lock_guard lock(log->mu);
      log->records.push_back(record);
    }
    WarningLog* log;
  };
  static WarningLog* log = [] {
    auto* made = new WarningLog;
    base::log::set_sink(std::make_unique<Sink>(made));
    return made;
  }();
  return *log;
}

TEST_F(ConfigOptions, NamesForAGoneClientAreLoggedOneByOne) {
  auto& log = warning_log();
  (void)open_session();
  log.clear();
  auto connection = *agent_->connection().client_connection();
  ASSERT_TRUE(client().finish());
  {
    auto sender = spawn_session_name_update_notifier(connection);
    ASSERT_TRUE(sender.send({"gone-1", "one", 1, {}, false}));
    ASSERT_TRUE(sender.send({"gone-2", "two", 2, {}, true}));
  }
  std::vector<std::string> failed;
  for (int i = 0; i < 500 && failed.size() < 2; ++i) {
    failed = log.session_ids_of("Failed to send generated session name update");
    if (failed.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"gone-1", "gone-2"}));

  // The forwarding task may have stopped with its last channel; a new
  // channel starts it again, and one still open does not hold up another.
  log.clear();
  auto held = spawn_session_name_update_notifier(connection);
  {
    auto sender = spawn_session_name_update_notifier(connection);
    ASSERT_TRUE(sender.send({"gone-3", "three", 3, {}, false}));
  }
  ASSERT_TRUE(held.send({"gone-4", "four", 4, {}, false}));
  failed.clear();
  for (int i = 0; i < 500 && failed.size() < 2; ++i) {
    failed = log.session_ids_of("Failed to send generated session name update");
    if (failed.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(failed.begin(), failed.end());  // two channels: no order between them
  EXPECT_EQ(failed, (std::vector<std::string>{"gone-3", "gone-4"}));
}

}  // namespace
}  // namespace nuvex::acp
