// The custom-provider methods over an in-process ACP connection to an agent
// of the real server factory: provider files and secrets in a temp settings
// root (keyring off), the process registry re-read after each change.

#include "acp/providers_custom.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "base/deadline.hpp"
#include "base/file.hpp"
#include "base/yaml.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace declarative = providers::declarative;

std::filesystem::path provider_file(std::string_view id) {
  return declarative::custom_providers_dir() / (std::string(id) + ".json");
}
std::filesystem::path secrets_file() { return config::Paths::config_dir() / "secrets.yaml"; }

Json read_json_file(const std::filesystem::path& path) {
  auto parsed = Json::parse(fakes::read_file(path), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << path;
  return parsed;
}

Json secrets() {
  if (!std::filesystem::exists(secrets_file())) return Json::object();
  auto parsed = base::yaml_to_json(fakes::read_file(secrets_file()));
  EXPECT_TRUE(parsed);
  return parsed && parsed->is_object() ? Json(*parsed) : Json::object();
}

Json invalid(std::string data) {
  return {{"error", {{"code", -32602}, {"message", "Invalid params"}, {"data", std::move(data)}}}};
}

// A provider as a client sends it; tests change what they look at.
Json upsert(std::string display_name = "My Box") {
  return {{"engine", "openai"},
          {"displayName", std::move(display_name)},
          {"apiUrl", "http://127.0.0.1:9/v1"},
          {"apiKey", "sk-secret-value"},
          {"models", {"m1"}},
          {"requiresAuth", true},
          {"toolshim", false}};
}

class CustomProviders : public fakes::SettingsRootTest {
 protected:
  CustomProviders()
      : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "VELMORA_VODEVER_ONLY", "OPENAI_API_KEY"}) {
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    EXPECT_TRUE(agent) << agent.error().full_message();
    agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(agent_));
  }
  ~CustomProviders() override {
    (void)client_->finish();
    // The process registry outlives the test: leave it without this test's providers.
    std::error_code ec;
    std::filesystem::remove_all(declarative::custom_providers_dir(), ec);
    (void)providers::init::refresh_custom_providers();
  }

  Json call(std::string_view method, Json params) {
    auto answer = client_->connection().request("_nuvex/unstable/providers/custom/" + std::string(method),
                                                std::move(params), {}, base::deadline_after(20s));
    if (answer) return *answer;
    EXPECT_EQ(answer.error().kind, jsonrpc::CallError::Kind::Remote) << answer.error().detail;
    return Json{{"error", jsonrpc::to_json(answer.error().remote)}};
  }
  std::string create(Json params) {
    const Json created = call("create", std::move(params));
    EXPECT_TRUE(created.contains("providerId")) << created.dump();
    return created.value("providerId", "");
  }

  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
};

TEST_F(CustomProviders, CreateWritesTheFileAndKeySecretReadShowsItAndDeleteRemovesBoth) {
  Json params = upsert("  My Box ");
  params["engine"] = " OpenAI ";
  params["apiUrl"] = " http://127.0.0.1:9/v1 ";
  params["apiKey"] = " sk-secret-value ";
  params["models"] = {"", "m1", " m1 "};
  params["headers"] = {{"X-Team", " blue "}, {" ", "dropped"}};
  params["catalogProviderId"] = "  ";
  const Json created = call("create", params);
  ASSERT_EQ(created.value("providerId", ""), "custom_my_box") << created.dump();
  EXPECT_EQ(created["status"], (Json{{"providerId", "custom_my_box"}, {"isConfigured", true}}));
  ASSERT_TRUE(created["refresh"].contains("started"));

  // The file holds the normalised provider but never the key itself.
  ASSERT_TRUE(std::filesystem::exists(provider_file("custom_my_box")));
  EXPECT_EQ(fakes::read_file(provider_file("custom_my_box")).find("sk-secret-value"), std::string::npos);
  const Json file = read_json_file(provider_file("custom_my_box"));
  EXPECT_EQ(file["display_name"], "My Box");
  EXPECT_EQ(file["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(file["api_key_env"], "CUSTOM_MY_BOX_API_KEY");
  EXPECT_EQ(file["headers"], (Json{{"X-Team", "blue"}}));
  ASSERT_EQ(file["models"].size(), 2u);
  EXPECT_EQ(file["models"][1]["name"], "m1");
  EXPECT_FALSE(file.contains("catalog_provider_id") && !file["catalog_provider_id"].is_null());
  EXPECT_EQ(secrets()["CUSTOM_MY_BOX_API_KEY"], "sk-secret-value");

  // The registry lists it at once.
  EXPECT_TRUE(providers::init::get_from_registry("custom_my_box"));
  const Json read = call("read", {{"providerId", "custom_my_box"}});
  EXPECT_EQ(read["editable"], true);
  EXPECT_EQ(read["status"]["isConfigured"], true);
  const Json& provider = read["provider"];
  EXPECT_EQ(provider["engine"], "openai_compatible");
  EXPECT_EQ(provider["models"], (Json{"m1", "m1"}));
  EXPECT_EQ(provider["apiKeyEnv"], "CUSTOM_MY_BOX_API_KEY");
  EXPECT_EQ(provider["apiKeySet"], true);
  EXPECT_EQ(provider.dump().find("sk-secret-value"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, value] : provider.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"providerId", "engine", "displayName", "apiUrl", "models", "headers",
                                      "requiresAuth", "toolshim", "apiKeyEnv", "apiKeySet", "preservesThinking"}));

  const Json deleted = call("delete", {{"providerId", "custom_my_box"}});
  EXPECT_EQ(deleted, (Json{{"providerId", "custom_my_box"},
                           {"refresh", {{"started", Json::array()}, {"skipped", Json::array()}}}}));
  EXPECT_FALSE(std::filesystem::exists(provider_file("custom_my_box")));
  EXPECT_FALSE(secrets().contains("CUSTOM_MY_BOX_API_KEY"));
  EXPECT_FALSE(providers::init::get_from_registry("custom_my_box"));
  EXPECT_EQ(call("read", {{"providerId", "custom_my_box"}}), invalid("Unknown provider: custom_my_box"));
}

TEST_F(CustomProviders, ARefusedCreateNamesTheFirstBadFieldAndWritesNothing) {
  struct Case {
    const char* key;
    Json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"engine", " Gemini ", "Unsupported custom provider engine: gemini"},
      {"engine", "openai-compatible", "Unsupported custom provider engine: openai-compatible"},
      {"displayName", " \t ", "displayName cannot be empty"},
      {"apiUrl", "  ", "apiUrl cannot be empty"},
      {"apiUrl", "ftp://files.example.com", "apiUrl must use HTTP or HTTPS"},
      {"apiUrl", "localhost:8080", "apiUrl must use HTTP or HTTPS"},
      {"apiUrl", "not a url", "apiUrl must be a valid URL"},
      {"apiUrl", "http://", "apiUrl must be a valid URL"},
      {"apiKey", "   ", "apiKey cannot be empty"},
      {"models", Json{" ", ""}, "models cannot be empty"},
      {"headers", Json{{"Bad Name", "x"}}, "Invalid header name: Bad Name"},
      {"headers", Json{{"X-A", "line\nbreak"}}, "Invalid header value for: X-A"},
      {"headers", Json{{"X-A", "bell\x07"}}, "Invalid header value for: X-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    Json params = upsert();
    params[c.key] = c.value;
    EXPECT_EQ(call("create", params), invalid(c.error));
  }
  Json no_key = upsert();
  no_key.erase("apiKey");
  EXPECT_EQ(call("create", no_key), invalid("apiKey cannot be empty"));
  EXPECT_TRUE(!std::filesystem::exists(declarative::custom_providers_dir()) ||
              std::filesystem::is_empty(declarative::custom_providers_dir()));
  EXPECT_EQ(secrets(), Json::object());

  // Without authentication no key is needed, and none is stored.
  no_key["requiresAuth"] = false;
  no_key["headers"] = {{"X-Tab", "a\tb"}, {"X-Empty", ""}};
  const std::string id = create(no_key);
  EXPECT_EQ(id, "custom_my_box");
  EXPECT_EQ(read_json_file(provider_file(id))["headers"], (Json{{"X-Empty", ""}, {"X-Tab", "a\tb"}}));
  EXPECT_EQ(secrets(), Json::object());

  // The store's own refusal comes inside its context.
  testing::ScopedEnv desktop("VELMORA_VODEVER_ONLY", "1");
  const Json refused = call("create", upsert("Other"));
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_TRUE(refused["error"]["data"].get<std::string>().starts_with("Failed to create custom provider: "));
}

TEST_F(CustomProviders, UpdateNeedsAStoredKeyWhenItAuthenticatesAndKeepsKnownModels) {
  Json params = upsert();
  params["requiresAuth"] = false;
  params.erase("apiKey");
  const std::string id = create(params);
  ASSERT_EQ(id, "custom_my_box");
  // Limits and prices set on a model by hand survive an update that lists it.
  Json file = read_json_file(provider_file(id));
  file["models"][0]["context_limit"] = 1234;
  file["models"][0]["input_token_cost"] = 0.5;
  fakes::write_file(provider_file(id), file.dump());

  Json update = upsert("Renamed");
  update["providerId"] = id;
  update.erase("apiKey");
  update["models"] = {"m1", "m2"};
  EXPECT_EQ(call("update", update), invalid("apiKey is required when auth is enabled and no secret is stored"));
  EXPECT_EQ(read_json_file(provider_file(id))["display_name"], "My Box");

  ASSERT_TRUE(config::Config::global().set_secret(declarative::generate_api_key_name(id), Json("sk-later")));
  const Json updated = call("update", update);
  ASSERT_EQ(updated.value("providerId", ""), id) << updated.dump();
  EXPECT_EQ(updated["status"], (Json{{"providerId", id}, {"isConfigured", true}}));
  file = read_json_file(provider_file(id));
  EXPECT_EQ(file["display_name"], "Renamed");
  ASSERT_EQ(file["models"].size(), 2u);
  EXPECT_EQ(file["models"][0]["context_limit"], 1234);
  EXPECT_EQ(file["models"][0]["input_token_cost"], 0.5);
  EXPECT_TRUE(!file["models"][1].contains("context_limit") || file["models"][1]["context_limit"].is_null());

  // Turning authentication off drops the stored key.
  update["requiresAuth"] = false;
  ASSERT_TRUE(call("update", update).contains("providerId"));
  EXPECT_FALSE(secrets().contains(declarative::generate_api_key_name(id)));
  EXPECT_EQ(call("read", {{"providerId", id}})["provider"]["apiKeySet"], false);
}

TEST_F(CustomProviders, NewModelsTakeTheCatalogTemplatesContextLimit) {
  std::optional<canonical::ProviderTemplate> found;
  for (const auto& [id, row] : canonical::provider_metadata()) {
    found = canonical::get_provider_template(id);
    if (found && !found->models.empty() && found->models.front().context_limit > 0) break;
    found.reset();
  }
  ASSERT_TRUE(found) << "no catalog template with models";
  const auto& model = found->models.front();
  Json params = upsert();
  params["catalogProviderId"] = " " + found->provider_id + " ";
  params["models"] = {model.id, "not-in-the-template"};
  const std::string id = create(params);
  const Json file = read_json_file(provider_file(id));
  EXPECT_EQ(file["catalog_provider_id"], found->provider_id);
  EXPECT_EQ(file["models"][0]["context_limit"], model.context_limit);
  EXPECT_TRUE(!file["models"][1].contains("context_limit") || file["models"][1]["context_limit"].is_null());
}

TEST_F(CustomProviders, BuiltInActiveUnknownAndDisallowedProvidersAreRefused) {
  const std::string builtin(declarative::fixed_provider_config_entries().front().name);
  const Json read = call("read", {{"providerId", builtin}});
  EXPECT_EQ(read["editable"], false) << read.dump();
  Json update = upsert();
  update["providerId"] = builtin;
  EXPECT_EQ(call("update", update), invalid("Provider is not editable: " + builtin));
  EXPECT_EQ(call("delete", {{"providerId", builtin}}), invalid("Provider is not editable: " + builtin));

  update["providerId"] = "custom_nope";
  EXPECT_EQ(call("update", update), invalid("Unknown provider: custom_nope"));
  EXPECT_EQ(call("delete", {{"providerId", "custom_nope"}}), invalid("Unknown provider: custom_nope"));
  const Json outside = call("read", {{"providerId", "../outside"}});
  EXPECT_EQ(outside["error"]["code"], -32602);
  EXPECT_TRUE(outside["error"]["data"].get<std::string>().starts_with("Invalid provider id")) << outside.dump();

  const std::string id = create(upsert());
  ASSERT_TRUE(config::providers::set_active_provider(config::Config::global(), id, "m1"));
  EXPECT_EQ(call("delete", {{"providerId", id}}), invalid("Cannot delete active provider: " + id));
  EXPECT_TRUE(std::filesystem::exists(provider_file(id)));
  EXPECT_TRUE(secrets().contains(declarative::generate_api_key_name(id)));
}

// The agent's own provider factory builds the provider the custom file
// describes and asks its endpoint.
TEST_F(CustomProviders, SupportedModelsComeFromTheProvidersEndpointAndARefusedKeyIsAuthenticationRequired) {
  fakes::FakeProviderServer endpoint;
  const Json listed = {{"object", "list"},
                       {"data", {{{"id", "house-b"}, {"object", "model"}}, {{"id", "house-a"}, {"object", "model"}}}}};
  endpoint.route("GET", "/", {fakes::FakeReply::json(200, listed)});
  Json params = upsert();
  params["apiUrl"] = endpoint.origin() + "/v1";
  const std::string id = create(params);
  auto models = [&] {
    auto answer = client_->connection().request("_nuvex/unstable/providers/supported-models/list",
                                                Json{{"providerId", id}}, {}, base::deadline_after(20s));
    if (answer) return *answer;
    return Json{{"error", jsonrpc::to_json(answer.error().remote)}};
  };
  // In the order the provider gives them (it sorts what its endpoint lists).
  EXPECT_EQ(models(), (Json{{"providerId", id}, {"models", {"house-a", "house-b"}}}));
  ASSERT_FALSE(endpoint.seen().empty());
  for (const auto& request : endpoint.seen()) EXPECT_EQ(request.header("Authorization"), "Bearer sk-secret-value");

  endpoint.route("GET", "/", {fakes::FakeReply::json(401, {{"error", {{"message", "key revoked"}}}})});
  const Json refused = models();
  EXPECT_EQ(refused["error"]["code"], -32000) << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "Authentication required");
  const std::string data = refused["error"]["data"].get<std::string>();
  EXPECT_NE(data.find("key revoked"), std::string::npos) << data;
  EXPECT_FALSE(data.starts_with("Authentication error: ")) << data;
}

}  // namespace
}  // namespace nuvex::acp
