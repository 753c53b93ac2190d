// The provider methods over an in-process ACP connection, on a temp settings
// root with the keyring off and the built-in registry: settings and secrets
// of one provider, configured status, inventory refresh against a loopback
// models endpoint, and the list of stored credentials.

#include "acp/methods/providers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/activation.hpp"
#include "acp/handler.hpp"
#include "acp/methods/providers.hpp"
#include "acp/server_factory.hpp"
#include "base/deadline.hpp"
#include "base/file.hpp"
#include "base/yaml.hpp"
#include "core/agents/agent.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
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
      auto entry = agent_->context().provider_inventory->find_entry_for_provider(provider_id);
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

// A settings file read back as JSON; {} when it is not there.
Json read_yaml(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return Json::object();
  auto text = base::read_file(path);
  EXPECT_TRUE(text) << path;
  auto parsed = base::yaml_to_json(text ? *text : "");
  EXPECT_TRUE(parsed) << path;
  return parsed && !parsed->is_null() ? Json(*parsed) : Json::object();
}
std::filesystem::path config_file() { return config::Paths::config_dir() / "config.yaml"; }
std::filesystem::path secrets_file() { return config::Paths::config_dir() / "secrets.yaml"; }

Json invalid_params(std::string data) {
  return {{"error", {{"code", -32602}, {"message", "Invalid params"}, {"data", std::move(data)}}}};
}

Json models_list(std::initializer_list<const char*> ids) {
  Json data = Json::array();
  for (const char* id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

// ---- one provider's settings ----

TEST(ProviderConfigFieldValue, SecretsShowFourCharactersFromEightOnAndSettingsShowAsStored) {
  fakes::SettingsRoot root({"NUVEX_TEST_FIELD_ENV"});
  const auto& config = config::Config::global();
  ASSERT_TRUE(config.set_param<Json>("NUVEX_TEST_NUMBER", Json(5)));
  ASSERT_TRUE(config.set_param<Json>("NUVEX_TEST_EMPTY", Json("")));
  ScopedEnv env("NUVEX_TEST_FIELD_ENV", "from-the-environment");
  const config::SecretMap secrets{{"S7", "abcdefg"},
                                  {"S8", "abcdefgh"},
                                  {"SU", "äöüßéèêë"},
                                  {"SN", Json(12345678)},
                                  {"NUVEX_TEST_FIELD_ENV", "stored-value"}};
  struct Case {
    provider_types::ConfigKey key;
    std::optional<config::SecretMap> secrets;
    Json value;
    bool is_set;
  } cases[] = {
      {{"S7", false, true, std::nullopt}, secrets, "***", true},
      {{"S8", true, true, std::nullopt}, secrets, "abcd...", true},
      // Characters, not bytes.
      {{"SU", false, true, std::nullopt}, secrets, "äöüß...", true},
      {{"SN", false, true, std::nullopt}, secrets, "1234...", true},
      {{"MISSING", false, true, std::nullopt}, secrets, nullptr, false},
      // The environment wins, even over an empty store.
      {{"nuvex_test_field_env", false, true, std::nullopt}, secrets, "from...", true},
      {{"NUVEX_TEST_FIELD_ENV", false, true, std::nullopt}, std::nullopt, "from...", true},
      {{"S8", false, true, std::nullopt}, std::nullopt, nullptr, false},
      {{"NUVEX_TEST_NUMBER", false, false, std::nullopt}, secrets, "5", true},
      {{"NUVEX_TEST_EMPTY", false, false, std::nullopt}, secrets, nullptr, false},
      {{"NUVEX_TEST_UNSET", true, false, std::nullopt}, secrets, nullptr, false},
  };
  for (const auto& c : cases) {
    auto field = provider_config_field_value(config, c.key, c.secrets);
    EXPECT_EQ(base::to_json_value(field), (Json{{"key", c.key.name},
                                                {"value", c.value},
                                                {"isSet", c.is_set},
                                                {"isSecret", c.key.secret},
                                                {"required", c.key.required}}))
        << c.key.name;
  }
}

TEST_F(ProviderMethods, SaveWritesSettingsAndSecretsThatReadAndDeleteThenSeeAndRemove) {
  // Nothing listens there: the refresh the save starts fails at once.
  auto saved = call("providers/config/save", {{"providerId", "openai"},
                                              {"fields",
                                               {{{"key", "OPENAI_API_KEY"}, {"value", "  sk-abcdefgh \t"}},
                                                {{"key", "OPENAI_HOST"}, {"value", "http://127.0.0.1:9"}},
                                                {{"key", "OPENAI_ORGANIZATION"}, {"value", "org-1"}},
                                                {{"key", "OPENAI_ORGANIZATION"}, {"value", "org-2"}}}}});
  EXPECT_EQ(saved, (Json{{"status", {{"providerId", "openai"}, {"isConfigured", true}}},
                         {"refresh", {{"started", {"openai"}}, {"skipped", Json::array()}}}}));
  (void)settled_entry("openai");
  auto settings = read_yaml(config_file());
  EXPECT_EQ(settings["OPENAI_HOST"], "http://127.0.0.1:9");
  EXPECT_EQ(settings["OPENAI_ORGANIZATION"], "org-2");
  EXPECT_FALSE(settings.contains("OPENAI_API_KEY"));
  EXPECT_EQ(read_yaml(secrets_file()), (Json{{"OPENAI_API_KEY", "sk-abcdefgh"}}));

  auto read = call("providers/config/read", {{"providerId", "openai"}});
  std::map<std::string, Json> by_key;
  for (const auto& f : read["fields"]) by_key[f["key"].get<std::string>()] = f;
  EXPECT_EQ(read["fields"].size(), 8U);
  EXPECT_EQ(read["fields"][0]["key"], "OPENAI_API_KEY");
  EXPECT_EQ(
      by_key["OPENAI_API_KEY"],
      (Json{
          {"key", "OPENAI_API_KEY"}, {"value", "sk-a..."}, {"isSet", true}, {"isSecret", true}, {"required", false}}));
  EXPECT_EQ(by_key["OPENAI_HOST"]["value"], "http://127.0.0.1:9");
  EXPECT_EQ(by_key["OPENAI_ORGANIZATION"]["value"], "org-2");
  EXPECT_EQ(by_key["OPENAI_PROJECT"]["isSet"], false);
  EXPECT_EQ(by_key["OPENAI_CUSTOM_HEADERS"]["value"], nullptr);

  auto deleted = call("providers/config/delete", {{"providerId", "openai"}});
  EXPECT_EQ(
      deleted,
      (Json{{"status", {{"providerId", "openai"}, {"isConfigured", false}}},
            {"refresh",
             {{"started", Json::array()}, {"skipped", {{{"providerId", "openai"}, {"reason", "not_configured"}}}}}}}));
  settings = read_yaml(config_file());
  EXPECT_FALSE(settings.contains("OPENAI_HOST"));
  EXPECT_FALSE(settings.contains("OPENAI_ORGANIZATION"));
  EXPECT_EQ(read_yaml(secrets_file()), Json::object());
  EXPECT_EQ(call("providers/config/read", {{"providerId", "openai"}})["fields"][0]["isSet"], false);
}

TEST_F(ProviderMethods, RefusedSavesWriteNothing) {
  ASSERT_TRUE(config::Config::global().set_param<std::string>("OPENAI_HOST", "http://kept.example"));
  const auto settings_before = base::read_file(config_file());
  ASSERT_TRUE(settings_before);
  struct Case {
    Json params;
    Json answer;
  } cases[] = {
      {{{"providerId", "openai"},
        {"fields", {{{"key", "OPENAI_API_KEY"}, {"value", "sk-x"}}, {{"key", "openai_host"}, {"value", "x"}}}}},
       invalid_params("Unsupported provider config field: openai_host")},
      {{{"providerId", "openai"},
        {"fields",
         {{{"key", "OPENAI_HOST"}, {"value", "http://new"}}, {{"key", "OPENAI_API_KEY"}, {"value", " \t "}}}}},
       invalid_params("Provider config field cannot be empty: OPENAI_API_KEY")},
      {{{"providerId", "nope"}, {"fields", Json::array()}}, invalid_params("Unknown provider: Unknown provider: nope")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("providers/config/save", c.params), c.answer) << c.params;
  EXPECT_EQ(base::read_file(config_file()).value_or(""), *settings_before);
  EXPECT_FALSE(std::filesystem::exists(secrets_file()));
  EXPECT_EQ(call("providers/config/read", {{"providerId", "nope"}}),
            invalid_params("Unknown provider: Unknown provider: nope"));
  EXPECT_EQ(call("providers/config/delete", {{"providerId", "nope"}}),
            invalid_params("Unknown provider: Unknown provider: nope"));
}

TEST_F(ProviderMethods, AnAcpProviderIsEnabledBySavingAndDisabledByDeletingKeepingItsModel) {
  auto saved = call("providers/config/save", {{"providerId", "claude-acp"}, {"fields", Json::array()}});
  EXPECT_EQ(saved["status"], (Json{{"providerId", "claude-acp"}, {"isConfigured", true}}));
  EXPECT_TRUE(saved["refresh"].contains("started")) << saved;
  EXPECT_EQ(read_yaml(config_file())["providers"]["claude-acp"],
            (Json{{"enabled", true}, {"model", "current"}, {"configured", true}}));

  ASSERT_TRUE(config::providers::set_provider_entry(config::Config::global(), "claude-acp",
                                                    {.enabled = true, .model = "opus", .configured = true}));
  auto deleted = call("providers/config/delete", {{"providerId", "claude-acp"}});
  EXPECT_EQ(deleted["status"], (Json{{"providerId", "claude-acp"}, {"isConfigured", false}}));
  EXPECT_EQ(read_yaml(config_file())["providers"]["claude-acp"],
            (Json{{"enabled", false}, {"model", "opus"}, {"configured", false}}));
  // Saving again keeps the chosen model.
  (void)call("providers/config/save", {{"providerId", "claude-acp"}, {"fields", Json::array()}});
  EXPECT_EQ(read_yaml(config_file())["providers"]["claude-acp"]["model"], "opus");
}

TEST_F(ProviderMethods, ReadGoesToTheSecretStoreOnlyForProvidersWithSecretKeys) {
  std::filesystem::create_directories(secrets_file().parent_path());
  std::ofstream(secrets_file()) << "[not: a map";
  EXPECT_EQ(call("providers/config/read", {{"providerId", "claude-acp"}}), (Json{{"fields", Json::array()}}));
  auto failed = call("providers/config/read", {{"providerId", "openai"}});
  EXPECT_EQ(failed["error"]["code"], -32603) << failed;
  EXPECT_EQ(base::read_file(secrets_file()).value_or(""), "[not: a map");
}

TEST_F(ProviderMethods, ReadinessIsCheckedOnlyForAcpProviders) {
  EXPECT_EQ(call("providers/readiness/check", {{"providerId", "openai"}}),
            invalid_params("Provider is not an ACP provider: openai"));
  EXPECT_EQ(call("providers/readiness/check", {{"providerId", "nope"}}),
            invalid_params("Provider is not an ACP provider: nope"));
}

TEST(ProviderReadiness, ReadyWhenTheProviderCanBeCreatedWithinTheTimeOut) {
  auto provider = std::make_shared<fakes::ScriptedProvider>("fake");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  ProviderFactory factory = [provider, opened](std::string_view name, std::vector<config::ExtensionConfig> extensions,
                                               std::optional<std::filesystem::path> dir,
                                               bool use_default_model) -> base::Result<providers::ProviderHandle> {
    EXPECT_TRUE(extensions.empty());
    EXPECT_FALSE(dir);
    EXPECT_TRUE(use_default_model);
    if (name == "slow") opened.wait();
    if (name == "broken") return std::unexpected(base::Error("inner cause").context("cannot start broken"));
    return provider;
  };
  auto ready = check_provider_readiness(factory, "fine", 20s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(base::to_json_value(*ready), (Json{{"providerId", "fine"}, {"ready", true}}));
  EXPECT_EQ(base::to_json_value(*check_provider_readiness(factory, "broken", 20s)),
            (Json{{"providerId", "broken"}, {"ready", false}, {"error", "cannot start broken"}}));
  EXPECT_EQ(base::to_json_value(*check_provider_readiness(factory, "slow", 50ms)),
            (Json{{"providerId", "slow"}, {"ready", false}, {"error", "Timed out while checking slow"}}));
  gate.set_value();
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
  EXPECT_FALSE(provider_config_status("claude-acp").is_configured);
}

TEST_F(ProviderMethods, StatusWithoutIdsCoversEveryRegisteredProviderSorted) {
  auto listed = providers::init::providers();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& [metadata, type] : *listed) names.push_back(metadata.name);
  std::ranges::sort(names);
  ASSERT_GT(names.size(), kProviderStatusConcurrency);

  std::vector<std::string> answered;
  for (const auto& status : provider_config_statuses({})) answered.push_back(status.provider_id);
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
  auto second = start_provider_inventory_refresh(other->context(), {"openai"});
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

// ---- stored credentials ----

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

Json secret_ids(const Json& listed) {
  Json ids = Json::array();
  for (const auto& s : listed["secrets"]) ids.push_back(s["id"]);
  return ids;
}

TEST_F(ProviderMethods, WithNothingStoredTheListStillOffersTheHuggingFaceSignIn) {
  EXPECT_EQ(call("providers/secrets/list", Json::object()), (Json{{"secrets",
                                                                   {{{"id", "provider_cache:huggingface"},
                                                                     {"provider", "huggingface"},
                                                                     {"providerDisplayName", "Hugging Face"},
                                                                     {"name", "OAuth token"},
                                                                     {"storage", "provider_cache"},
                                                                     {"status", "unknown"},
                                                                     {"configured", false},
                                                                     {"hasSecret", false},
                                                                     {"canDelete", false},
                                                                     {"canConfigure", true},
                                                                     {"configureProvider", "huggingface"}}}}}));
}

TEST_F(ProviderMethods, TheListHoldsStoreSecretsAndCachesOnceEachSortedByProviderThenName) {
  const auto& config = config::Config::global();
  ASSERT_TRUE(config.set_secret_values({{"OPENAI_CUSTOM_HEADERS", "X-A: 1"},
                                        {"OPENAI_API_KEY", "sk-1"},
                                        {"ANTHROPIC_API_KEY", "sk-ant"},
                                        {"NOT_A_PROVIDER_KEY", "x"}}));
  const auto dir = config::Paths::config_dir();
  write_file(dir / "gemini_oauth/tokens.json", R"({"access_token":"a","expires_at":"2001-01-01T00:00:00Z"})");
  // One folder serves both Databricks providers: it is listed once.
  write_file(dir / "databricks/oauth/host.json", R"({"access_token":"a","expires_at":4102444800})");
  write_file(dir / "huggingface/oauth/tokens.json", R"({"access_token":"hf","refresh_token":"r"})");

  auto listed = call("providers/secrets/list", Json::object());
  Json ids = secret_ids(listed);
  std::vector<std::string> sorted_ids(ids.begin(), ids.end());
  std::ranges::sort(sorted_ids);
  EXPECT_EQ(sorted_ids, (std::vector<std::string>{
                            "provider_cache:databricks", "provider_cache:gemini_oauth", "provider_cache:huggingface",
                            "secret_store:anthropic:ANTHROPIC_API_KEY", "secret_store:openai:OPENAI_API_KEY",
                            "secret_store:openai:OPENAI_CUSTOM_HEADERS"}));
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& s : listed["secrets"]) order.emplace_back(s["providerDisplayName"], s["name"]);
  EXPECT_TRUE(std::ranges::is_sorted(order)) << listed;
  for (const auto& s : listed["secrets"]) {
    if (s["id"] == "provider_cache:gemini_oauth") {
      EXPECT_EQ(s["status"], "expired");
      EXPECT_EQ(s["expiresAt"], "2001-01-01T00:00:00Z");
    }
    if (s["id"] == "provider_cache:databricks") {
      EXPECT_EQ(s["status"], "valid") << s;
    }
    if (s["id"] == "provider_cache:huggingface") {
      EXPECT_EQ(s["hasSecret"], true);
      EXPECT_FALSE(s.contains("expiresAt"));
    }
    if (s["storage"] == "secret_store") {
      EXPECT_FALSE(s.contains("configureProvider"));
    }
  }
}

TEST_F(ProviderMethods, DeletingWithAMalformedOrUnknownIdIsRefusedAndChangesNothing) {
  ASSERT_TRUE(config::Config::global().set_secret_values({{"OPENAI_API_KEY", "sk-1"}}));
  write_file(config::Paths::config_dir() / "gemini_oauth/tokens.json", R"({"access_token":"a"})");
  const auto before = base::read_file(secrets_file()).value_or("");
  for (const char* id : {"secret_store:openai", "secret_store:", "provider_cache:", "provider_cache:gemini.oauth",
                         "provider_cache:nope", "keyring:openai:OPENAI_API_KEY", "", "secret_store:openai:OPENAI_HOST",
                         "secret_store:nope:OPENAI_API_KEY", "secret_store:openai:openai_api_key"}) {
    EXPECT_EQ(call("providers/secrets/delete", {{"id", id}}),
              invalid_params("Invalid provider secret id: '" + std::string(id) + "'"));
  }
  EXPECT_EQ(base::read_file(secrets_file()).value_or(""), before);
  EXPECT_TRUE(std::filesystem::exists(config::Paths::config_dir() / "gemini_oauth/tokens.json"));
}

TEST_F(ProviderMethods, DeletingAStoreSecretRemovesOnlyThatKey) {
  ASSERT_TRUE(config::Config::global().set_secret_values({{"OPENAI_API_KEY", "sk-1"}, {"ANTHROPIC_API_KEY", "a"}}));
  EXPECT_EQ(call("providers/secrets/delete", {{"id", "secret_store:openai:OPENAI_API_KEY"}}), Json::object());
  EXPECT_EQ(read_yaml(secrets_file()), (Json{{"ANTHROPIC_API_KEY", "a"}}));
  EXPECT_EQ(secret_ids(call("providers/secrets/list", Json::object())),
            (Json{"secret_store:anthropic:ANTHROPIC_API_KEY", "provider_cache:huggingface"}));
}

TEST_F(ProviderMethods, TheHuggingFaceTokenSettingUnconfiguresOnlyWhenNoSignInTokenIsLeft) {
  const auto& config = config::Config::global();
  const auto token_file = config::Paths::config_dir() / "huggingface/oauth/tokens.json";
  const auto configure = [&] {
    ASSERT_TRUE(config.set_secret_values({{"HF_TOKEN", "hf_x"}}));
    ASSERT_TRUE(config::providers::set_provider_entry(config, "huggingface",
                                                      {.enabled = true, .model = "m", .configured = true}));
    ASSERT_TRUE(config.set_param<bool>("huggingface_configured", true));
  };
  configure();
  write_file(token_file, R"({"access_token":"hf","refresh_token":"r"})");
  EXPECT_EQ(call("providers/secrets/delete", {{"id", "secret_store:huggingface:HF_TOKEN"}}), Json::object());
  EXPECT_FALSE(read_yaml(secrets_file()).contains("HF_TOKEN"));
  auto settings = read_yaml(config_file());
  EXPECT_EQ(settings["providers"]["huggingface"]["configured"], true);
  EXPECT_EQ(settings["huggingface_configured"], true);

  // The sign-in token goes the same way: whatever set it up is gone now.
  EXPECT_EQ(call("providers/secrets/delete", {{"id", "provider_cache:huggingface"}}), Json::object());
  EXPECT_FALSE(std::filesystem::exists(token_file));
  settings = read_yaml(config_file());
  EXPECT_EQ(settings["providers"]["huggingface"], (Json{{"enabled", true}, {"model", "m"}, {"configured", false}}));
  EXPECT_FALSE(settings.contains("huggingface_configured"));

  configure();
  EXPECT_EQ(call("providers/secrets/delete", {{"id", "secret_store:huggingface:HF_TOKEN"}}), Json::object());
  EXPECT_EQ(read_yaml(config_file())["providers"]["huggingface"]["configured"], false);
}

TEST_F(ProviderMethods, DeletingTheSharedDatabricksCacheUnconfiguresBothProviders) {
  const auto& config = config::Config::global();
  for (const char* name : {"databricks", "databricks_v2", "openai"})
    ASSERT_TRUE(
        config::providers::set_provider_entry(config, name, {.enabled = true, .model = "m", .configured = true}));
  const auto cache = config::Paths::config_dir() / "databricks/oauth";
  write_file(cache / "host.json", R"({"access_token":"a"})");

  EXPECT_EQ(call("providers/secrets/delete", {{"id", "provider_cache:databricks_v2"}}), Json::object());
  EXPECT_FALSE(std::filesystem::exists(cache / "host.json"));
  auto entries = read_yaml(config_file())["providers"];
  EXPECT_EQ(entries["databricks"]["configured"], false);
  EXPECT_EQ(entries["databricks_v2"]["configured"], false);
  EXPECT_EQ(entries["openai"]["configured"], true);
}

TEST_F(ProviderMethods, ASessionStartRenewsAListNeverFetchedThroughTheSessionsOwnProviderAndLeavesAFreshOne) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  ScopedEnv host("OPENAI_HOST", "http://127.0.0.1:9");
  agents::AgentConfig config;
  config.session_manager = agent_->context().session_manager;
  config.permission_manager = agent_->context().permission_manager;
  config.disable_hooks = true;
  auto agent = agents::Agent::with_config(std::move(config));
  auto scripted = std::make_shared<fakes::ScriptedProvider>("openai");
  scripted->recommended = std::vector<std::string>{"gpt-4o", "o3"};
  (void)agent->install_provider(scripted, provider_types::ModelConfig("gpt-4o"));

  session::Session session;
  session.id = "s1";
  spawn_provider_inventory_refresh(agent_->context(), session, agent);  // no provider: nothing to renew
  session.provider_name = "openai";
  spawn_provider_inventory_refresh(agent_->context(), session, agent);
  auto entry = settled_entry("openai");
  std::vector<std::string> ids;
  for (const auto& m : entry.models) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o", "o3"}));
  EXPECT_EQ(scripted->recommended_flags().size(), 1U);

  spawn_provider_inventory_refresh(agent_->context(), session, agent);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scripted->recommended_flags().size(), 1U);
  EXPECT_EQ(agent_->context().provider_inventory->find_entry_for_provider("openai")->last_updated_at,
            entry.last_updated_at);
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
