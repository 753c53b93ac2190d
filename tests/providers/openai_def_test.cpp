#include "providers/openai_def.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::providers {
namespace {

using config::ConfigError;
using config::ConfigResult;
using declarative::DeclarativeProviderConfig;
using testing::ScopedEnv;

// Settings from fixed maps.
struct FakeSettings {
  std::map<std::string, ConfigResult<std::string>> secrets;
  std::map<std::string, ConfigResult<std::string>> params;

  ProviderSettings settings() const {
    auto lookup = [](const std::map<std::string, ConfigResult<std::string>>& from) {
      return [&from](std::string_view key) -> ConfigResult<std::string> {
        auto it = from.find(std::string(key));
        if (it == from.end()) return std::unexpected(ConfigError::not_found(std::string(key)));
        return it->second;
      };
    };
    return {lookup(secrets), lookup(params)};
  }
};

// Every test starts with none of the variables these providers read.
class OpenAiDefTest : public ::testing::Test {
 protected:
  ScopedEnv vars_[11] = {
      {"OPENAI_API_KEY", nullptr},
      {"OPENAI_BASE_URL", nullptr},
      {"OPENAI_HOST", nullptr},
      {"OPENAI_BASE_PATH", nullptr},
      {"OPENAI_ORGANIZATION", nullptr},
      {"OPENAI_PROJECT", nullptr},
      {"OPENAI_CUSTOM_HEADERS", nullptr},
      {"OPENAI_TIMEOUT", nullptr},
      {"VELMORA_VODEVER_ONLY", nullptr},
      {"HTTP_PROXY", nullptr},
      {"http_proxy", nullptr},
  };
  fakes::RecordingServer server_{[](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content("{}", "application/json");
  }};

  static std::shared_ptr<OpenAiProvider> from_env(const FakeSettings& fake) {
    auto provider = OpenAiProviderDef::from_env(std::nullopt, fake.settings());
    EXPECT_TRUE(provider.has_value()) << provider.error().message();
    if (!provider) return nullptr;
    auto openai = std::dynamic_pointer_cast<OpenAiProvider>(*provider);
    EXPECT_NE(openai, nullptr);
    return openai;
  }

  // One request to the provider's endpoint within session "sess-1".
  fakes::SeenRequest send(const OpenAiProvider& provider) {
    const auto before = server_.seen().size();
    auto reply = session_context::with_session_id("sess-1", [&] {
      return provider.api_client().request(provider.base_path()).response_post(base::Json::object());
    });
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    const auto seen = server_.seen();
    if (seen.size() != before + 1) {
      ADD_FAILURE() << "no request arrived";
      return {};
    }
    return seen.back();
  }
};

TEST_F(OpenAiDefTest, DescriptorsDifferOnlyInTheSetupDescription) {
  const auto plain = OpenAiProvider::metadata();
  EXPECT_EQ(plain.name, "openai");
  EXPECT_EQ(plain.display_name, "OpenAI");
  EXPECT_EQ(plain.description, "GPT-4 and other OpenAI models, including OpenAI compatible ones");
  EXPECT_EQ(plain.default_model, "gpt-4o");
  EXPECT_EQ(plain.model_doc_link, "https://platform.openai.com/docs/models");
  EXPECT_FALSE(plain.setup.has_value());
  EXPECT_EQ(plain.setup_steps,
            (std::vector<std::string>{"Go to https://platform.openai.com and sign up or log in",
                                      "Navigate to API Keys in the left sidebar", "Click 'Create new secret key'",
                                      "Copy the key and paste it above"}));
  using provider_types::ConfigKey;
  EXPECT_EQ(plain.config_keys, (std::vector<ConfigKey>{
                                   ConfigKey("OPENAI_API_KEY", false, true, std::nullopt, true),
                                   ConfigKey("OPENAI_BASE_URL", false, false, std::nullopt),
                                   ConfigKey("OPENAI_HOST", true, false, "https://api.openai.com"),
                                   ConfigKey("OPENAI_BASE_PATH", true, false, "v1/chat/completions"),
                                   ConfigKey("OPENAI_ORGANIZATION", false, false, std::nullopt),
                                   ConfigKey("OPENAI_PROJECT", false, false, std::nullopt),
                                   ConfigKey("OPENAI_CUSTOM_HEADERS", false, true, std::nullopt),
                                   ConfigKey("OPENAI_TIMEOUT", false, false, "600"),
                               }));

  auto registered = OpenAiProviderDef::metadata();
  ASSERT_TRUE(registered.setup.has_value());
  EXPECT_EQ(canonical::to_json(*registered.setup), base::Json::parse(R"({
      "category": "model", "acp": false, "setup_method": "config_fields", "group": "default",
      "docs_url": "https://platform.openai.com/api-keys", "aliases": [], "native_connect_query": null,
      "binary_name": null, "setup_capabilities": {"install": false, "auth": false, "auth_status": false},
      "show_only_when_installed": false,
      "field_overrides": [{"key": "OPENAI_API_KEY", "label": "API Key", "placeholder": "Paste your API key",
                           "default_value": null}]})"));
  registered.setup.reset();
  EXPECT_EQ(registered, plain);
}

TEST(OpenAiDefHostTest, IsDirectOpenAiHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.openai.com", true},
      {"https://API.OpenAI.com/v1", true},
      {"http://api.openai.com:8080", true},
      {"https://eu.api.openai.com", true},
      {"https://myapi.openai.com", false},
      {"https://evilapi.openai.com", false},
      {"https://api.openai.com.example.org", false},
      {"https://openai.com", false},
      {"api.openai.com", false},
      {"http://127.0.0.1:8080", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, direct] : cases) EXPECT_EQ(is_direct_openai_host(url), direct) << url;
}

TEST_F(OpenAiDefTest, ResolveBaseUrl) {
  struct Case {
    const char* env_host;
    std::map<std::string, ConfigResult<std::string>> params;
    ResolvedBaseUrl want;
  };
  const std::vector<Case> cases = {
      {"api.example.test/ ",
       {{"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1"}},
       {"api.example.test/ ", {}, true, false}},
      {nullptr, {{"OPENAI_BASE_URL", " http://127.0.0.1:8080/v1 "}}, {"http://127.0.0.1:8080", {}, true, true}},
      {nullptr,
       {{"OPENAI_BASE_URL", "127.0.0.1:8080/api?api-version=1"}},
       {"http://127.0.0.1:8080/api", {{"api-version", "1"}}, false, true}},
      {nullptr,
       {{"OPENAI_BASE_URL", " \t "}, {"OPENAI_HOST", "http://files.example.test"}},
       {"http://files.example.test", {}, true, false}},
      {nullptr, {{"OPENAI_BASE_URL", ""}}, {"https://api.openai.com", {}, true, false}},
      {nullptr,
       {{"OPENAI_BASE_URL", std::unexpected(ConfigError::deserialize("bad"))}},
       {"https://api.openai.com", {}, true, false}},
  };
  for (const auto& c : cases) {
    ScopedEnv host("OPENAI_HOST", c.env_host);
    auto got = resolve_base_url(FakeSettings{{}, c.params}.settings());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << got->base_url;
  }

  auto bad = resolve_base_url(FakeSettings{{}, {{"OPENAI_BASE_URL", "http://exa mple.com"}}}.settings());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().full_message().starts_with("Invalid OPENAI_BASE_URL 'http://exa mple.com'"))
      << bad.error().full_message();
  EXPECT_FALSE(OpenAiProviderDef::from_env(std::nullopt,
                                           FakeSettings{{}, {{"OPENAI_BASE_URL", "http://exa mple.com"}}}.settings())
                   .has_value());
}

TEST_F(OpenAiDefTest, RequestsCarryKeyIdentificationAndCustomHeaders) {
  FakeSettings fake;
  fake.params = {{"OPENAI_BASE_URL", server_.origin() + "/v1?api-version=7"},
                 {"OPENAI_ORGANIZATION", "org-1"},
                 {"OPENAI_PROJECT", "proj-1"},
                 {"OPENAI_TIMEOUT", "42"}};
  fake.secrets = {{"OPENAI_API_KEY", "sk-1"}, {"OPENAI_CUSTOM_HEADERS", "X-Team=blue, openai-project=proj-2"}};
  auto provider = from_env(fake);
  ASSERT_NE(provider, nullptr);

  EXPECT_EQ(provider->api_client().base_url(), server_.origin());
  EXPECT_EQ(provider->base_path(), "v1/chat/completions");
  EXPECT_TRUE(provider->preserves_thinking());
  EXPECT_EQ(provider->get_name(), "openai");
  EXPECT_TRUE(provider->supports_streaming());
  EXPECT_FALSE(provider->skip_canonical_filtering());
  EXPECT_EQ(provider->organization(), "org-1");
  EXPECT_EQ(provider->project(), "proj-1");
  EXPECT_EQ(provider->api_client().timeout(), std::chrono::seconds(42));

  const auto seen = send(*provider);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.params.find("api-version")->second, "7");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen.header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(seen.header("X-Team"), "blue");
  EXPECT_EQ(seen.header("agent-session-id"), "sess-1");
  // The custom header came later, so it replaces the setting's value.
  EXPECT_EQ(seen.headers.count("OpenAI-Project"), 1u);
  EXPECT_EQ(seen.header("OpenAI-Project"), "proj-2");
}

TEST_F(OpenAiDefTest, WithoutAKeyNeitherAuthorizationNorCustomHeaders) {
  for (const auto& key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    FakeSettings fake;
    fake.params = {{"OPENAI_BASE_URL", server_.origin()}, {"OPENAI_ORGANIZATION", "org-1"}};
    fake.secrets = {{"OPENAI_CUSTOM_HEADERS", "X-Team=blue"}};
    if (key) fake.secrets.emplace("OPENAI_API_KEY", *key);
    auto provider = from_env(fake);
    ASSERT_NE(provider, nullptr);
    const auto seen = send(*provider);
    EXPECT_EQ(seen.header("Authorization"), "<absent>");
    EXPECT_EQ(seen.header("OpenAI-Organization"), "org-1");
    // An empty key still counts as stored: only its authorization is dropped.
    EXPECT_EQ(seen.header("X-Team"), key ? "blue" : "<absent>");
  }
}

TEST_F(OpenAiDefTest, AKeyFromTheEnvironmentTakesItsCustomHeadersFromThereToo) {
  FakeSettings fake;
  fake.params = {{"OPENAI_BASE_URL", server_.origin()}};
  fake.secrets = {{"OPENAI_API_KEY", "sk-env"}, {"OPENAI_CUSTOM_HEADERS", "X-Stored=1"}};
  ScopedEnv key("OPENAI_API_KEY", "sk-env");
  {
    const auto seen = send(*from_env(fake));
    EXPECT_EQ(seen.header("X-Stored"), "<absent>");
  }
  ScopedEnv headers("OPENAI_CUSTOM_HEADERS", "X-Env=1");
  const auto seen = send(*from_env(fake));
  EXPECT_EQ(seen.header("X-Env"), "1");
  EXPECT_EQ(seen.header("X-Stored"), "<absent>");
}

TEST_F(OpenAiDefTest, EndpointPath) {
  struct Case {
    std::string base_url;
    const char* env_base_path;
    std::map<std::string, ConfigResult<std::string>> params;
    std::string want;
  };
  const std::string origin = server_.origin();
  const std::vector<Case> cases = {
      {origin + "/v1", nullptr, {}, "v1/chat/completions"},
      {origin + "/api", nullptr, {}, "chat/completions"},
      // A settings-file base path was meant for OPENAI_HOST, not for this URL.
      {origin + "/v1", nullptr, {{"OPENAI_BASE_PATH", "files/path"}}, "v1/chat/completions"},
      {origin + "/api", "/deploy/chat/completions", {}, "/deploy/chat/completions"},
      {"", nullptr, {{"OPENAI_HOST", origin}, {"OPENAI_BASE_PATH", "/files/path"}}, "/files/path"},
      {"", nullptr, {{"OPENAI_HOST", origin}}, "v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    ScopedEnv path("OPENAI_BASE_PATH", c.env_base_path);
    FakeSettings fake{{}, c.params};
    if (!c.base_url.empty()) fake.params.emplace("OPENAI_BASE_URL", c.base_url);
    auto provider = from_env(fake);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->base_path(), c.want);
  }

  const auto seen = send(*from_env(FakeSettings{{}, {{"OPENAI_BASE_URL", origin + "/api"}}}));
  EXPECT_EQ(seen.path, "/api/chat/completions");
}

TEST_F(OpenAiDefTest, OnlyOtherHostsPreserveThinking) {
  const std::vector<std::pair<std::map<std::string, ConfigResult<std::string>>, bool>> cases = {
      {{}, false},
      {{{"OPENAI_HOST", "https://API.OPENAI.COM"}}, false},
      {{{"OPENAI_BASE_URL", "https://eu.api.openai.com/v1"}}, false},
      {{{"OPENAI_HOST", "https://myapi.openai.com"}}, true},
      {{{"OPENAI_HOST", "api.openai.com"}}, true},
  };
  for (const auto& [params, preserves] : cases) {
    auto provider = from_env(FakeSettings{{}, params});
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->preserves_thinking(), preserves) << provider->api_client().base_url();
  }
}

TEST_F(OpenAiDefTest, TimeoutFallsBackTo600Seconds) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::seconds>> cases = {
      {std::nullopt, std::chrono::seconds(600)}, {"30", std::chrono::seconds(30)},  {" 30 ", std::chrono::seconds(30)},
      {"2.5", std::chrono::seconds(600)},        {"-5", std::chrono::seconds(600)}, {"soon", std::chrono::seconds(600)},
  };
  for (const auto& [text, want] : cases) {
    FakeSettings fake;
    if (text) fake.params.emplace("OPENAI_TIMEOUT", *text);
    auto provider = from_env(fake);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->api_client().timeout(), want) << text.value_or("<absent>");
  }
}

TEST_F(OpenAiDefTest, InvalidHeadersRefuseTheProvider) {
  const std::vector<std::pair<FakeSettings, std::string>> cases = {
      {{{}, {{"OPENAI_ORGANIZATION", "org\n1"}}}, "invalid HTTP header value for OpenAI-Organization"},
      {{{}, {{"OPENAI_PROJECT", "p\x7f"}}}, "invalid HTTP header value for OpenAI-Project"},
      {{{{"OPENAI_API_KEY", "k"}, {"OPENAI_CUSTOM_HEADERS", "Bad Name=1"}}, {}}, "invalid HTTP header name: Bad Name"},
  };
  for (const auto& [fake, message] : cases) {
    auto provider = OpenAiProviderDef::from_env(std::nullopt, fake.settings());
    ASSERT_FALSE(provider.has_value()) << message;
    EXPECT_EQ(provider.error().message(), message);
  }
}

// Reads the process-wide store.
class OpenAiDefGlobalTest : public OpenAiDefTest {
 protected:
  fakes::SettingsRoot settings_root_;
};

TEST_F(OpenAiDefGlobalTest, ReadsTheEnvironmentAndIgnoresAFileBasePathUnderABaseUrl) {
  ASSERT_TRUE(config::Config::global().set_param<std::string>("OPENAI_BASE_PATH", "files/path").has_value());
  ASSERT_TRUE(config::Config::global().set_param<std::string>("OPENAI_PROJECT", "proj-file").has_value());
  // Written by hand as a YAML number, not as text.
  ASSERT_TRUE(config::Config::global().set_param<int>("OPENAI_TIMEOUT", 30).has_value());
  const std::string base_url = server_.origin() + "/v1";
  ScopedEnv url("OPENAI_BASE_URL", base_url.c_str());
  ScopedEnv key("OPENAI_API_KEY", "sk-env");
  ScopedEnv headers("OPENAI_CUSTOM_HEADERS", "X-Env=1");

  auto provider = OpenAiProviderDef::from_env(std::nullopt);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  const auto& openai = dynamic_cast<const OpenAiProvider&>(**provider);
  EXPECT_EQ(openai.base_path(), "v1/chat/completions");
  EXPECT_EQ(openai.api_client().timeout(), std::chrono::seconds(30));
  const auto seen = send(openai);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-env");
  EXPECT_EQ(seen.header("OpenAI-Project"), "proj-file");
  EXPECT_EQ(seen.header("X-Env"), "1");

  // The environment's host wins over the base URL and is taken as written.
  ScopedEnv host("OPENAI_HOST", server_.origin().c_str());
  auto by_host = OpenAiProviderDef::from_env(std::nullopt);
  ASSERT_TRUE(by_host.has_value()) << by_host.error().message();
  EXPECT_EQ(dynamic_cast<const OpenAiProvider&>(**by_host).base_path(), "files/path");
}

DeclarativeProviderConfig definition(std::string name, std::string base_url) {
  DeclarativeProviderConfig c;
  c.name = std::move(name);
  c.display_name = "Custom";
  c.base_url = std::move(base_url);
  c.requires_auth = false;
  return c;
}

TEST_F(OpenAiDefTest, CustomConfigCarriesSessionHeaderAndCommandCredential) {
  auto c = definition("acme", server_.origin() + "/v1");
  c.session_id_header_override = "X-Acme-Session";
  c.auth = declarative::AuthConfig{.command = "printf", .args = {"tok-%s", "1"}};
  auto provider = from_custom_config(c, std::nullopt, FakeSettings{}.settings());
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  EXPECT_EQ((*provider)->get_name(), "acme");
  EXPECT_TRUE(
      std::holds_alternative<TransportPolicy::Unrestricted>((*provider)->api_client().transport_policy().value));

  const auto seen = send(**provider);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.header("x-acme-session"), "sess-1");
  EXPECT_EQ(seen.header("agent-session-id"), "<absent>");
}

TEST_F(OpenAiDefTest, CustomConfigRefusals) {
  auto bad_header = definition("acme", server_.origin());
  bad_header.session_id_header_override = "bad header";
  auto r = from_custom_config(bad_header, std::nullopt, FakeSettings{}.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid HTTP header name: bad header");

  auto missing_key = definition("acme", server_.origin());
  missing_key.api_key_env = "ACME_KEY";
  missing_key.requires_auth = true;
  EXPECT_FALSE(from_custom_config(missing_key, std::nullopt, FakeSettings{}.settings()).has_value());
}

TEST_F(OpenAiDefTest, DesktopBridgeGetsTheLoopbackPolicyOnlyUnderTheSwitch) {
  struct Case {
    const char* name;
    const char* only;
    bool loopback;
  };
  for (const auto& c : {Case{"custom_velmora", "1", true}, Case{"custom_velmora", "true", false},
                        Case{"custom_velmora", nullptr, false}, Case{"custom_other", "1", false}}) {
    ScopedEnv only("VELMORA_VODEVER_ONLY", c.only);
    auto provider = from_custom_config(definition(c.name, server_.origin()), std::nullopt, FakeSettings{}.settings());
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    EXPECT_EQ(
        std::holds_alternative<TransportPolicy::LoopbackHttpOnly>((*provider)->api_client().transport_policy().value),
        c.loopback)
        << c.name << " " << (c.only ? c.only : "<unset>");
  }
}

TEST_F(OpenAiDefTest, OnlyTheDesktopBridgesClaudeRepliesMayBreakMidText) {
  struct Case {
    const char* name;
    const char* model;
    bool breaks;
  };
  for (const auto& c :
       {Case{"custom_velmora", "cr/claude-sonnet", true}, Case{"custom_velmora", "claude-sonnet", false},
        Case{"custom_velmora", "cr/gpt-5", false}, Case{"custom_other", "cr/claude-sonnet", false}}) {
    auto provider = from_custom_config(definition(c.name, server_.origin()), std::nullopt, FakeSettings{}.settings());
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    EXPECT_EQ((*provider)->may_break_replies_mid_text(provider_types::ModelConfig(c.model)), c.breaks)
        << c.name << " " << c.model;
  }
}

TEST_F(OpenAiDefTest, DesktopBridgeRefusesARedirectToPlainHttpOffTheMachine) {
  fakes::RecordingServer redirecting(
      [](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        if (req.path == "/v1/chat/completions") {
          res.set_redirect("http://192.0.2.1/v1/chat/completions", 307);
        } else {
          res.set_content("{}", "application/json");
        }
      });
  ScopedEnv only("VELMORA_VODEVER_ONLY", "1");
  auto provider =
      from_custom_config(definition("custom_velmora", redirecting.origin()), std::nullopt, FakeSettings{}.settings());
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  const auto& client = (*provider)->api_client();
  auto reply = client.request((*provider)->base_path()).response_post(base::Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("loopback transport policy"), std::string::npos) << reply.error().message();
  EXPECT_EQ(redirecting.seen().size(), 1u);
}

TEST(OpenAiDefApiKeyTest, ResolveApiKey) {
  const auto resolver = [](ConfigResult<std::string> answer) { return [answer](std::string_view) { return answer; }; };
  const ConfigResult<std::string> found = "sk-1";
  const ConfigResult<std::string> absent = std::unexpected(ConfigError::not_found("ACME_KEY"));
  const ConfigResult<std::string> broken = std::unexpected(ConfigError::keyring("locked"));
  const std::string broken_text = ConfigError::keyring("locked").display();

  DeclarativeProviderConfig c;
  c.requires_auth = true;
  auto none = resolve_api_key(c, resolver(found));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  c.api_key_env = "ACME_KEY";
  EXPECT_EQ(resolve_api_key(c, resolver(found)).value(), "sk-1");
  auto required_absent = resolve_api_key(c, resolver(absent));
  ASSERT_FALSE(required_absent.has_value());
  EXPECT_EQ(required_absent.error().message(),
            "Required API key ACME_KEY is not set. Configure it via `nuvex configure` or set the ACME_KEY environment "
            "variable.");
  auto required_broken = resolve_api_key(c, resolver(broken));
  ASSERT_FALSE(required_broken.has_value());
  EXPECT_EQ(required_broken.error().message(), "Failed to read ACME_KEY: " + broken_text);

  c.requires_auth = false;
  base::log::Capture capture;
  EXPECT_EQ(resolve_api_key(c, resolver(absent)).value(), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(resolve_api_key(c, resolver(broken)).value(), std::nullopt);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::Warn);
  EXPECT_EQ(capture.records()[0].message,
            "Failed to read optional API key ACME_KEY: " + broken_text + ". Proceeding without authentication.");
}

}  // namespace
}  // namespace nuvex::providers
