#include "mcp_sdk/auth/oauth_client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/oauth_server.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {
namespace {

using fakes::OAuthServer;
using fakes::OAuthServerScript;

constexpr const char* kRedirect = "http://127.0.0.1:4711/oauth_callback";

std::optional<AuthError::Kind> kind_of(const base::Error& e) {
  const auto* found = e.find<AuthError>();
  return found ? std::optional(found->kind) : std::nullopt;
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : net::parse_form_query(net::Url::parse(url)->query().value_or(""))) out.emplace(k, v);
  return out;
}

// Discovery, registration and a started authorization against the fake.
struct Flow {
  explicit Flow(OAuthServerScript script = {}) : server(std::move(script)) {
    auto found = discover_authorization_server(http, server.issuer());
    EXPECT_TRUE(found) << found.error().full_message();
    metadata = *found;
  }

  PendingAuthorization start(std::vector<std::string> scopes = {}) {
    auto client = register_client(http, metadata, kRedirect, scopes);
    EXPECT_TRUE(client) << client.error().full_message();
    auto pending = start_authorization(metadata, {*client, kRedirect, std::move(scopes), server.resource()});
    EXPECT_TRUE(pending) << pending.error().full_message();
    return *pending;
  }

  // What the browser would be sent to: the authorize endpoint's Location.
  std::string follow(const std::string& authorization_url) {
    auto response = http.send({.url = authorization_url, .follow_redirects = false});
    EXPECT_TRUE(response) << response.error().full_message();
    return std::string(response->header("Location").value_or(""));
  }

  OAuthServer server;
  net::HttpClient http;
  AuthorizationServerMetadata metadata;
};

TEST(Registration, RegistersANativeClientForTheRedirectAndBothGrants) {
  Flow flow;
  flow.start({"files:read"});
  const auto seen = flow.server.seen("/register");
  ASSERT_EQ(seen.size(), 1u);
  const base::Json& body = seen[0].json;
  EXPECT_EQ(body["client_name"], "nuvex");
  EXPECT_EQ(body["redirect_uris"], base::Json::array({kRedirect}));
  EXPECT_EQ(body["grant_types"], base::Json::array({"authorization_code", "refresh_token"}));
  EXPECT_EQ(body["token_endpoint_auth_method"], "none");
  EXPECT_EQ(body["scope"], "files:read");
}

TEST(Registration, FailsWithoutAnEndpointOrAClientId) {
  Flow flow({.registration = false});
  auto none = register_client(flow.http, flow.metadata, kRedirect);
  ASSERT_FALSE(none);
  EXPECT_EQ(kind_of(none.error()), AuthError::Kind::Registration);
  EXPECT_TRUE(flow.server.seen("/register").empty());

  // An endpoint answering 404 (the fake has none once registration is off).
  flow.metadata.registration_endpoint = flow.server.origin() + "/register";
  auto refused = register_client(flow.http, flow.metadata, kRedirect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), AuthError::Kind::Registration);
  EXPECT_NE(refused.error().message().find("HTTP 404"), std::string::npos) << refused.error().message();
}

TEST(Authorization, TheUrlCarriesPkceStateAndResource) {
  Flow flow;
  const PendingAuthorization a = flow.start({"files:read", "files:write"});
  const PendingAuthorization b = flow.start();
  const auto q = query_of(a.authorization_url);
  EXPECT_TRUE(a.authorization_url.starts_with(flow.server.origin() + "/authorize?"));
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("client_id"), a.request.client.client_id);
  EXPECT_EQ(q.at("redirect_uri"), kRedirect);
  EXPECT_EQ(q.at("state"), a.state);
  EXPECT_EQ(q.at("code_challenge"), net::pkce_code_challenge(a.code_verifier));
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  EXPECT_EQ(q.at("scope"), "files:read files:write");
  EXPECT_EQ(q.at("resource"), flow.server.resource());
  EXPECT_FALSE(query_of(b.authorization_url).contains("scope"));
  // Fresh, unguessable values per sign-in.
  EXPECT_EQ(a.code_verifier.size(), 128u);
  EXPECT_GE(a.state.size(), 43u);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.code_verifier, b.code_verifier);
}

TEST(Authorization, CodeExchangeAndRefreshNameTheResource) {
  Flow flow({.lifetimes = {45, 7200}});
  const PendingAuthorization pending = flow.start({"files:read"});
  auto code = read_callback(flow.follow(pending.authorization_url), pending, flow.metadata);
  ASSERT_TRUE(code) << code.error().full_message();

  auto tokens = exchange_code(flow.http, flow.metadata, pending, *code);
  ASSERT_TRUE(tokens) << tokens.error().full_message();
  EXPECT_EQ(tokens->access_token, "access-1");
  EXPECT_EQ(tokens->token_type, "Bearer");
  EXPECT_EQ(tokens->expires_in, 45u);
  EXPECT_EQ(tokens->scopes, std::vector<std::string>{"files:read"});

  auto refreshed =
      refresh_token(flow.http, flow.metadata, pending.request.client, *tokens->refresh_token, flow.server.resource());
  ASSERT_TRUE(refreshed) << refreshed.error().full_message();
  EXPECT_EQ(refreshed->access_token, "access-2");
  EXPECT_EQ(refreshed->expires_in, 7200u);

  const auto forms = flow.server.token_forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].at("grant_type"), "authorization_code");
  EXPECT_EQ(forms[0].at("code_verifier"), pending.code_verifier);
  EXPECT_EQ(forms[0].at("redirect_uri"), kRedirect);
  EXPECT_EQ(forms[1].at("grant_type"), "refresh_token");
  for (const auto& form : forms) {
    EXPECT_EQ(form.at("resource"), flow.server.resource());
    EXPECT_EQ(form.at("client_id"), pending.request.client.client_id);
  }
}

TEST(Authorization, TokenEndpointRefusalsAreTyped) {
  Flow flow({.token_failures = {0, 503}});
  const PendingAuthorization pending = flow.start();
  auto code = read_callback(flow.follow(pending.authorization_url), pending, flow.metadata);
  ASSERT_TRUE(code);

  // The wrong verifier is what a stolen code would come with.
  PendingAuthorization stolen = pending;
  stolen.code_verifier = net::pkce_code_verifier();
  auto wrong = exchange_code(flow.http, flow.metadata, stolen, *code);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(kind_of(wrong.error()), AuthError::Kind::Token);
  EXPECT_EQ(wrong.error().find<AuthError>()->oauth_error, "invalid_grant");
  EXPECT_NE(wrong.error().message().find("PKCE verification failed"), std::string::npos) << wrong.error().message();

  // The scripted 503 on the next request, then an unknown refresh token.
  auto down = refresh_token(flow.http, flow.metadata, pending.request.client, "refresh-x", flow.server.resource());
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("HTTP 503"), std::string::npos) << down.error().message();
  auto unknown = refresh_token(flow.http, flow.metadata, pending.request.client, "refresh-x", flow.server.resource());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(kind_of(unknown.error()), AuthError::Kind::Token);
}

TEST(Authorization, RefreshKeepsOmittedRefreshTokenAndReportsOmittedScope) {
  Flow flow({.granted_scope = "a b", .omit_scope_on_refresh = true});
  const PendingAuthorization pending = flow.start();
  auto tokens = exchange_code(flow.http, flow.metadata, pending,
                              *read_callback(flow.follow(pending.authorization_url), pending, flow.metadata));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->scopes, (std::vector<std::string>{"a", "b"}));
  auto refreshed =
      refresh_token(flow.http, flow.metadata, pending.request.client, *tokens->refresh_token, flow.server.resource());
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(refreshed->scopes.has_value());
  EXPECT_EQ(refreshed->refresh_token, "refresh-2");
}

TEST(Callback, ChecksStateIssuerAndRefusal) {
  struct Case {
    const char* name;
    OAuthServerScript script;
    bool tamper_state;
    std::optional<AuthError::Kind> failure;
    const char* message;
  };
  Case cases[] = {
      {"code, no issuer announced", {}, false, std::nullopt, ""},
      {"issuer announced and sent", {.announce_iss = true}, false, std::nullopt, ""},
      {"issuer announced, not sent",
       {.announce_iss = true, .send_iss = false},
       false,
       AuthError::Kind::Callback,
       "names no issuer"},
      {"wrong issuer",
       {.announce_iss = true, .wrong_iss = "https://evil.test"},
       false,
       AuthError::Kind::Callback,
       "https://evil.test"},
      {"state of another sign-in", {}, true, AuthError::Kind::Callback, "state"},
      {"refused", {.authorize = OAuthServerScript::Authorize::Error}, false, AuthError::Kind::Refused, "access_denied"},
      {"refused with a description",
       {.authorize = OAuthServerScript::Authorize::Error, .error_description = "user said no"},
       false,
       AuthError::Kind::Refused,
       "access_denied: user said no"},
      // A refusal that does not carry this sign-in's state is not believed.
      {"refused under another state",
       {.authorize = OAuthServerScript::Authorize::Error},
       true,
       AuthError::Kind::Callback,
       "state"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow(c.script);
    PendingAuthorization pending = flow.start();
    const std::string location = flow.follow(pending.authorization_url);
    ASSERT_TRUE(location.starts_with(kRedirect)) << location;
    if (c.tamper_state) pending.state = "another";
    auto code = read_callback(location, pending, flow.metadata);
    if (!c.failure) {
      ASSERT_TRUE(code) << code.error().full_message();
      EXPECT_TRUE(exchange_code(flow.http, flow.metadata, pending, *code));
      continue;
    }
    ASSERT_FALSE(code);
    EXPECT_EQ(kind_of(code.error()), c.failure);
    EXPECT_NE(code.error().message().find(c.message), std::string::npos) << code.error().message();
  }
}

TEST(Callback, AnAuthorizeAnswerElsewhereIsNotACallback) {
  Flow flow({.authorize = OAuthServerScript::Authorize::Elsewhere});
  const PendingAuthorization pending = flow.start();
  const std::string location = flow.follow(pending.authorization_url);
  EXPECT_EQ(location, "http://127.0.0.1:9/elsewhere");
  auto code = read_callback(location, pending, flow.metadata);
  ASSERT_FALSE(code);
  EXPECT_EQ(kind_of(code.error()), AuthError::Kind::Callback);
}

}  // namespace
}  // namespace nuvex::mcp::auth
