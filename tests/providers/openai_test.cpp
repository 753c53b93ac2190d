#include "providers/openai.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace nuvex::providers {
namespace {

using declarative::DeclarativeProviderConfig;

TEST(OpenAiUrlTest, EnsureUrlScheme) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  localhost:11434/v1 \n", "http://localhost:11434/v1"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"0.0.0.0:8000", "http://0.0.0.0:8000"},
      {"127.0.0.1?x=1", "http://127.0.0.1?x=1"},
      {"LOCALHOST:1234", "https://LOCALHOST:1234"},
      {"192.0.2.10/v1", "https://192.0.2.10/v1"},
      {"localhost.example.com", "https://localhost.example.com"},
      {"[::1", "http://[::1"},
      {"host/path?next=http://x", "host/path?next=http://x"},
      {" http://192.0.2.10 ", "http://192.0.2.10"},
      {"", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_url_scheme(c.in), c.out) << c.in;
}

TEST(OpenAiUrlTest, ParseOpenAiBaseUrl) {
  struct Case {
    std::string in;
    ParsedBaseUrl out;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/", {"http://127.0.0.1:8080", {}, true}},
      {"https://192.0.2.10/api/v1", {"https://192.0.2.10/api", {}, true}},
      {"https://192.0.2.10/api", {"https://192.0.2.10/api", {}, false}},
      {"https://192.0.2.10/api//", {"https://192.0.2.10/api", {}, false}},
      {"https://192.0.2.10:443/v1", {"https://192.0.2.10", {}, true}},
      {"http://192.0.2.10:80", {"http://192.0.2.10", {}, true}},
      {"https://192.0.2.10:8443/", {"https://192.0.2.10:8443", {}, true}},
      {"localhost:11434", {"http://localhost:11434", {}, true}},
      {"https://u:p@192.0.2.10/x#frag", {"https://u:p@192.0.2.10/x", {}, false}},
      {"https://192.0.2.10/myv1", {"https://192.0.2.10/myv1", {}, false}},
      {"https://192.0.2.10/v1?api-version=2024&x=a%20b&y=c+d",
       {"https://192.0.2.10", {{"api-version", "2024"}, {"x", "a b"}, {"y", "c d"}}, true}},
  };
  for (const auto& c : cases) {
    auto r = parse_openai_base_url(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(OpenAiUrlTest, UnparsableBaseUrlNamesTheTextWithItsScheme) {
  auto r = parse_openai_base_url("http://exa mple.com");
  ASSERT_FALSE(r.has_value());
  // The URL library's reason is kept as the cause.
  EXPECT_EQ(r.error().message(), "Invalid OPENAI_BASE_URL 'http://exa mple.com'");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_TRUE(r.error().full_message().starts_with("Invalid OPENAI_BASE_URL 'http://exa mple.com': "))
      << r.error().full_message();
  EXPECT_GT(r.error().full_message().size(), std::string("Invalid OPENAI_BASE_URL 'http://exa mple.com': ").size());

  auto bare = parse_openai_base_url(" [::1");
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().full_message().starts_with("Invalid OPENAI_BASE_URL 'http://[::1': "))
      << bare.error().full_message();
}

TEST(OpenAiUrlTest, DeriveBasePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "v1/chat/completions"},
      {"", "v1/chat/completions"},
      {"/v1", "v1/chat/completions"},
      {"/api/v2/", "api/v2/chat/completions"},
      {"/v10", "v10/chat/completions"},
      {"/openai", "openai/v1/chat/completions"},
      {"/v1beta", "v1beta/v1/chat/completions"},
      {"/v", "v/v1/chat/completions"},
      {"/V1", "V1/v1/chat/completions"},
      {"/v1/chat/completions/", "v1/chat/completions/"},
      {"//x/chat/completions", "x/chat/completions"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(derive_base_path(in), out) << in;
}

TEST(OpenAiPathTest, NormalizeAndClassify) {
  EXPECT_EQ(OpenAiProvider::normalize_base_path("/"), "/");
  EXPECT_EQ(OpenAiProvider::normalize_base_path("//"), "/");
  EXPECT_EQ(OpenAiProvider::normalize_base_path("/v1/x//"), "/v1/x");
  EXPECT_EQ(OpenAiProvider::normalize_base_path("v1/x/"), "v1/x");
  EXPECT_EQ(OpenAiProvider::normalize_base_path(""), "");

  EXPECT_TRUE(OpenAiProvider::is_responses_path("/V1/Responses/"));
  EXPECT_TRUE(OpenAiProvider::is_responses_path("responses"));
  EXPECT_TRUE(OpenAiProvider::is_responses_path("/openai/responses/x"));
  EXPECT_FALSE(OpenAiProvider::is_responses_path("v1/chat/completions"));
  EXPECT_TRUE(OpenAiProvider::is_chat_completions_path("chat/completions"));
  EXPECT_TRUE(OpenAiProvider::is_chat_completions_path("/V1/Chat/Completions/"));
  EXPECT_FALSE(OpenAiProvider::is_chat_completions_path("v1/completions"));
}

TEST(OpenAiPathTest, MapBasePath) {
  struct Case {
    std::string base, target, fallback, out;
  };
  const std::vector<Case> cases = {
      {"v1/chat/completions", "models", "v1/models", "v1/models"},
      {"/openai/deployments/d1/chat/completions/", "models", "v1/models", "/openai/deployments/d1/models"},
      {"v1/responses", "models", "v1/models", "v1/models"},
      {"v1/models", "models", "v1/models", "v1/models"},
      {"/x/models/extra", "models", "v1/models", "/x/models/extra"},
      {"api", "models", "v1/models", "v1/models"},
      {"", "models", "v1/models", "v1/models"},
      {"/api", "models", "v1/models", "/v1/models"},
      {"/", "models", "//v1/models", "/v1/models"},
      {"v1/chat/completions", "responses", "v1/responses", "v1/responses"},
      {"/V1/CHAT/COMPLETIONS", "models", "v1/models", "/V1/CHAT/COMPLETIONS"},
      {"/V1/Responses", "models", "v1/models", "/V1/Responses"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenAiProvider::map_base_path(c.base, c.target, c.fallback), c.out) << c.base << " -> " << c.target;
  }
}

TEST(OpenAiHeadersTest, ParseCustomHeaders) {
  struct Case {
    std::string in;
    HeaderMap out;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"=v", {{"", "v"}}},
      {"k=", {{"k", ""}}},
      {"X-One=1, X-Two = a=b ,bad", {{"X-One", "1"}, {"X-Two", "a=b"}}},
      {"A=1,,A=2", {{"A", "2"}}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_custom_headers(c.in), c.out) << c.in;
}

ApiClient plain_client(std::string url = "http://127.0.0.1:1") {
  return ApiClient::with_timeout_and_tls(std::move(url), {}, kDefaultApiTimeout, std::nullopt).value();
}

TEST(OpenAiBuilderTest, DefaultsAndReplacement) {
  auto provider = OpenAiProviderBuilder(plain_client()).build();
  EXPECT_EQ(provider.base_path(), "v1/chat/completions");
  EXPECT_EQ(provider.get_name(), "openai");
  EXPECT_FALSE(provider.organization() || provider.project() || provider.custom_models() || provider.custom_headers());
  EXPECT_TRUE(provider.supports_streaming());
  EXPECT_FALSE(provider.skip_canonical_filtering());
  EXPECT_FALSE(provider.preserves_thinking());
  EXPECT_FALSE(provider.dynamic_models().has_value());
  ASSERT_NE(provider.context_limit_cache(), nullptr);
  EXPECT_TRUE(provider.context_limit_cache()->entries.empty());

  auto replaced = OpenAiProviderBuilder(plain_client())
                      .organization("org-1")
                      .organization("org-2")
                      .project("p")
                      .project(std::nullopt)
                      .build();
  EXPECT_EQ(replaced.organization(), "org-2");
  EXPECT_FALSE(replaced.project().has_value());
  EXPECT_NE(replaced.context_limit_cache(), provider.context_limit_cache());
}

TEST(OpenAiBuilderTest, TryMapApiClient) {
  auto mapped = OpenAiProviderBuilder(plain_client()).name("n").try_map_api_client([](ApiClient c) {
    return std::move(c).with_header("X-Added", "1");
  });
  ASSERT_TRUE(mapped.has_value());
  auto provider = std::move(*mapped).build();
  EXPECT_EQ(provider.get_name(), "n");
  EXPECT_EQ(provider.api_client().default_header("X-Added"), "1");

  auto failed = OpenAiProviderBuilder(plain_client()).try_map_api_client([](ApiClient) -> base::Result<ApiClient> {
    return base::fail("no client");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no client");
}

DeclarativeProviderConfig definition(std::string base_url) {
  DeclarativeProviderConfig c;
  c.name = "acme";
  c.display_name = "Acme";
  c.base_url = std::move(base_url);
  c.preserves_thinking = false;
  return c;
}

ConfigKeyResolver resolver_with(std::map<std::string, config::ConfigResult<std::string>> secrets) {
  return [secrets = std::move(secrets)](std::string_view key) -> config::ConfigResult<std::string> {
    auto it = secrets.find(std::string(key));
    if (it == secrets.end()) return std::unexpected(config::ConfigError::not_found(std::string(key)));
    return it->second;
  };
}

TEST(OpenAiDeclarativeTest, RequestsCarryKeyQueryHeadersAndDerivedPath) {
  std::mutex mu;
  std::vector<httplib::Request> seen;
  fakes::LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req);
      res.set_content("{}", "application/json");
    });
  });

  auto c = definition(fmt::format("127.0.0.1:{}/api/v2/?api-version=2024&x=a%20b", server.port()));
  c.api_key_env = "ACME_KEY";
  c.headers = HeaderMap{{"X-Team", "blue"}};
  c.timeout_seconds = 5;
  c.supports_streaming = false;
  c.skip_canonical_filtering = true;
  c.preserves_thinking = true;
  c.dynamic_models = true;
  c.models.push_back(provider_types::ModelInfo{.name = "m1"});
  auto builder = OpenAiProvider::from_declarative_config(c, std::nullopt, resolver_with({{"ACME_KEY", "sk-9"}}));
  ASSERT_TRUE(builder.has_value()) << builder.error().message();
  auto provider = std::move(*builder).build();

  EXPECT_EQ(provider.api_client().base_url(), server.origin());
  EXPECT_EQ(provider.base_path(), "api/v2/chat/completions");
  EXPECT_EQ(provider.get_name(), "acme");
  EXPECT_EQ(provider.custom_headers(), c.headers);
  EXPECT_FALSE(provider.supports_streaming());
  EXPECT_TRUE(provider.skip_canonical_filtering());
  EXPECT_TRUE(provider.preserves_thinking());
  EXPECT_EQ(provider.dynamic_models(), true);
  ASSERT_TRUE(provider.custom_models().has_value());
  EXPECT_EQ(provider.custom_models()->at(0).name, "m1");
  EXPECT_EQ(provider.api_client().timeout(), std::chrono::seconds(5));

  ASSERT_TRUE(provider.api_client().request(provider.base_path()).response_get().has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v2/chat/completions");
  EXPECT_EQ(seen[0].get_param_value("api-version"), "2024");
  EXPECT_EQ(seen[0].get_param_value("x"), "a b");
  EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer sk-9");
  EXPECT_EQ(seen[0].get_header_value("X-Team"), "blue");
}

TEST(OpenAiDeclarativeTest, BasePathAndDefaults) {
  auto c = definition("https://192.0.2.10/ignored");
  c.base_path = "//custom/path/";
  auto b = OpenAiProvider::from_declarative_config(c, std::nullopt, resolver_with({}));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->base_path(), "custom/path/");
  EXPECT_EQ(b->api_client().base_url(), "https://192.0.2.10");
  EXPECT_EQ(b->api_client().timeout(), std::chrono::seconds(600));
  EXPECT_TRUE(b->supports_streaming());
  EXPECT_FALSE(b->custom_models().has_value());
  EXPECT_FALSE(b->dynamic_models().has_value());
  EXPECT_FALSE(b->custom_headers().has_value());
}

TEST(OpenAiDeclarativeTest, Refusals) {
  auto no_models = definition("https://192.0.2.10");
  no_models.dynamic_models = false;
  auto r = OpenAiProvider::from_declarative_config(no_models, std::nullopt, resolver_with({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Provider 'acme' has dynamic_models: false but no static models listed; at least one entry in `models` is "
            "required.");

  auto listed = no_models;
  listed.models.push_back(provider_types::ModelInfo{.name = "m"});
  EXPECT_TRUE(OpenAiProvider::from_declarative_config(listed, std::nullopt, resolver_with({})).has_value());

  auto both = definition("https://192.0.2.10");
  both.api_key_env = "K";
  both.auth = declarative::AuthConfig{.command = "print-key"};
  auto expected = declarative::validate_auth(both);
  ASSERT_FALSE(expected.has_value());
  r = OpenAiProvider::from_declarative_config(both, std::nullopt, resolver_with({{"K", "v"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), expected.error().message());

  auto bad_url = definition("http://exa mple.com");
  r = OpenAiProvider::from_declarative_config(bad_url, std::nullopt, resolver_with({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full_message().starts_with("Invalid base URL 'http://exa mple.com': "))
      << r.error().full_message();

  auto scheme_added = definition("[::1");
  r = OpenAiProvider::from_declarative_config(scheme_added, std::nullopt, resolver_with({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full_message().starts_with("Invalid base URL '[::1': ")) << r.error().full_message();

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"Bad Name", "v"}, {"X", "a\nb"}}) {
    auto bad_header = definition("https://192.0.2.10");
    bad_header.headers = HeaderMap{{"Good", "1"}, {name, value}};
    r = OpenAiProvider::from_declarative_config(bad_header, std::nullopt, resolver_with({}));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().message().find("invalid HTTP header"), std::string::npos) << r.error().message();
  }
}

TEST(OpenAiDeclarativeTest, MissingKeyFailsOnlyWhenRequired) {
  auto c = definition("https://192.0.2.10");
  c.api_key_env = "ACME_KEY";
  auto r = OpenAiProvider::from_declarative_config(c, std::nullopt, resolver_with({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "missing required key ACME_KEY: " + config::ConfigError::not_found("ACME_KEY").display());

  auto unreadable = resolver_with({{"ACME_KEY", std::unexpected(config::ConfigError::keyring("locked"))}});
  r = OpenAiProvider::from_declarative_config(c, std::nullopt, unreadable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing required key ACME_KEY: " + config::ConfigError::keyring("locked").display());

  c.requires_auth = false;
  EXPECT_TRUE(OpenAiProvider::from_declarative_config(c, std::nullopt, unreadable).has_value());
}

TEST(OpenAiDeclarativeTest, EmptyOrAbsentKeySendsNoAuthorization) {
  std::mutex mu;
  std::vector<std::string> auth;
  fakes::LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<absent>");
      res.set_content("{}", "application/json");
    });
  });
  auto c = definition(server.origin());
  c.api_key_env = "ACME_KEY";
  c.requires_auth = false;
  for (const auto& resolver : {resolver_with({{"ACME_KEY", ""}}), resolver_with({})}) {
    auto provider = OpenAiProvider::from_declarative_config(c, std::nullopt, resolver).value().build();
    ASSERT_TRUE(provider.api_client().request(provider.base_path()).response_get().has_value());
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(auth, (std::vector<std::string>{"<absent>", "<absent>"}));
}

}  // namespace
}  // namespace nuvex::providers
