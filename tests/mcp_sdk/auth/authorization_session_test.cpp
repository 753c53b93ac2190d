#include "mcp_sdk/auth/authorization_session.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/oauth_server.hpp"
#include "fakes/oauth_sign_in.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {
namespace {

using fakes::OAuthServer;
using fakes::OAuthServerScript;

std::optional<AuthError::Kind> kind_of(const base::Error& e) {
  const auto* found = e.find<AuthError>();
  return found ? std::optional(found->kind) : std::nullopt;
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : net::parse_form_query(net::Url::parse(url)->query().value_or(""))) out.emplace(k, v);
  return out;
}

std::unique_ptr<AuthorizationSession> session_for(OAuthServer& server) {
  auto session = AuthorizationSession::create(server.resource());
  EXPECT_TRUE(session) << session.error().full_message();
  return std::move(*session);
}

constexpr const char* kDocument = "https://nuvex.example/client.json";

TEST(ClientPresentation, ChoosesStaticThenTheMetadataDocumentThenRegistration) {
  struct Case {
    const char* name;
    SignInRequest request;
    bool supported;     // the server announces metadata documents
    bool registration;  // the server has a registration endpoint
    ClientPresentation expected;
  };
  const auto request = [](std::string id, std::string url, bool configured) {
    SignInRequest r = fakes::sign_in_request();
    r.client_id = std::move(id);
    r.client_metadata_url = std::move(url);
    r.client_metadata_url_configured = configured;
    return r;
  };
  const Case cases[] = {
      {"static id wins over everything", request("fixed", kDocument, true), true, false, ClientPresentation::Static},
      {"configured document, supported", request("", kDocument, true), true, true,
       ClientPresentation::MetadataDocument},
      {"default document, no registration", request("", kDocument, false), true, false,
       ClientPresentation::MetadataDocument},
      {"default document, registration offered", request("", kDocument, false), true, true,
       ClientPresentation::Registration},
      {"configured document, unsupported", request("", kDocument, true), false, true, ClientPresentation::Registration},
      {"no document URL", request("", "", true), true, false, ClientPresentation::Registration},
  };
  for (const auto& c : cases) {
    AuthorizationServerMetadata server;
    server.client_id_metadata_document_supported = c.supported;
    if (c.registration) server.registration_endpoint = "http://127.0.0.1:9/register";
    EXPECT_EQ(choose_presentation(c.request, server), c.expected) << c.name;

    // The same choice against the fake: the authorization URL's client id
    // and whether a registration reached it.
    OAuthServer fake({.registration = c.registration, .client_id_metadata_document_supported = c.supported});
    auto url = session_for(fake)->start(c.request);
    if (c.expected == ClientPresentation::Registration && !c.registration) {
      ASSERT_FALSE(url) << c.name;
      EXPECT_EQ(kind_of(url.error()), AuthError::Kind::Registration) << c.name;
      continue;
    }
    ASSERT_TRUE(url) << c.name << ": " << url.error().full_message();
    const std::string client_id = query_of(*url)["client_id"];
    const auto registrations = fake.seen("/register");
    switch (c.expected) {
      case ClientPresentation::Static: EXPECT_EQ(client_id, "fixed") << c.name; break;
      case ClientPresentation::MetadataDocument: EXPECT_EQ(client_id, kDocument) << c.name; break;
      case ClientPresentation::Registration:
        EXPECT_EQ(client_id, "client-1") << c.name;
        ASSERT_EQ(registrations.size(), 1u) << c.name;
        EXPECT_EQ(registrations[0].json["client_name"], "nuvex") << c.name;
        EXPECT_EQ(registrations[0].json["redirect_uris"], base::Json::array({fakes::kSignInRedirect})) << c.name;
        continue;
    }
    EXPECT_TRUE(registrations.empty()) << c.name;
  }
}

TEST(AuthorizationSession, AsksForTheRequestsScopesElseTheResourcesElseNone) {
  struct Case {
    std::vector<std::string> requested, supported, expected;
  };
  const Case cases[] = {
      {{"a", "b"}, {"x"}, {"a", "b"}},
      {{}, {"x", "y"}, {"x", "y"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    OAuthServer server({.scopes_supported = c.supported});
    auto session = session_for(server);
    SignInRequest request = fakes::sign_in_request();
    request.scopes = c.requested;
    auto url = session->start(request);
    ASSERT_TRUE(url) << url.error().full_message();
    EXPECT_EQ(session->resolved_scopes(), c.expected);
    auto query = query_of(*url);
    if (c.expected.empty()) {
      EXPECT_FALSE(query.contains("scope"));
    } else {
      EXPECT_EQ(query["scope"], c.expected.size() == 2 ? c.expected[0] + " " + c.expected[1] : c.expected[0]);
    }
    EXPECT_EQ(query["resource"], server.resource());
  }
}

TEST(AuthorizationSession, TheChallengesResourceMetadataLeadsDiscovery) {
  OAuthServer server({.resource_metadata_at_root_only = true});
  auto session = session_for(server);
  SignInRequest request = fakes::sign_in_request();
  request.challenge = "Bearer error=\"invalid_token\", resource_metadata=\"" + server.origin() +
                      "/.well-known/oauth-protected-resource\"";
  ASSERT_TRUE(session->start(request));
  EXPECT_TRUE(server.seen("/.well-known/oauth-protected-resource/mcp").empty());
  EXPECT_EQ(server.seen("/.well-known/oauth-protected-resource").size(), 1u);
}

TEST(AuthorizationSession, CompletesWithTheVerifierAndHandsOnAManager) {
  OAuthServer server({.scopes_supported = {"files:read"}, .lifetimes = {10}});
  auto session = fakes::signed_in(server);
  auto credentials = session->credentials();
  ASSERT_TRUE(credentials) << credentials.error().full_message();
  EXPECT_EQ(credentials->client_id, "client-1");
  EXPECT_EQ(credentials->token_response->access_token, "access-1");
  EXPECT_EQ(credentials->granted_scopes, std::vector<std::string>{"files:read"});
  EXPECT_TRUE(credentials->token_received_at);

  const auto forms = server.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].at("grant_type"), "authorization_code");
  EXPECT_EQ(forms[0].at("resource"), server.resource());

  // A repeated callback still matches the state but exchanges nothing.
  auto again = session->complete({.code = "code-1", .state = session->expected_state()});
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_of(again.error()), AuthError::Kind::Callback);
  EXPECT_EQ(server.token_forms().size(), 1u);

  // The manager keeps what discovery found: its refresh asks for no
  // metadata again.
  const std::size_t before = server.seen().size();
  auto manager = session->into_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->access_token(), "access-2");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().path, "/token");
}

TEST(AuthorizationSession, GrantedScopesFallBackToTheResolvedOnes) {
  OAuthServer server({.granted_scope = ""});
  SignInRequest request = fakes::sign_in_request();
  request.scopes = {"read", "write"};
  auto session = fakes::signed_in(server, request);
  EXPECT_EQ(session->credentials()->token_response->scopes, std::nullopt);
  EXPECT_EQ(session->credentials()->granted_scopes, (std::vector<std::string>{"read", "write"}));
}

TEST(AuthorizationSession, RefusesCallbacksThatDoNotBelongToTheSignIn) {
  struct Case {
    const char* name;
    OAuthServerScript script;
    bool tamper_state;
    AuthError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"denied",
       {.authorize = OAuthServerScript::Authorize::Error, .error_description = "the user said no"},
       false,
       AuthError::Kind::Refused,
       "access_denied: the user said no"},
      {"denied without description",
       {.authorize = OAuthServerScript::Authorize::Error},
       false,
       AuthError::Kind::Refused,
       "access_denied"},
      {"another sign-in's state", {}, true, AuthError::Kind::Callback, ""},
      {"denial with another state",
       {.authorize = OAuthServerScript::Authorize::Error},
       true,
       AuthError::Kind::Callback,
       ""},
      {"wrong issuer", {.announce_iss = true, .wrong_iss = "http://127.0.0.1:9"}, false, AuthError::Kind::Callback, ""},
      {"announced issuer missing", {.announce_iss = true, .send_iss = false}, false, AuthError::Kind::Callback, ""},
  };
  for (const auto& c : cases) {
    OAuthServer server(c.script);
    auto session = session_for(server);
    auto url = session->start(fakes::sign_in_request());
    ASSERT_TRUE(url) << c.name;
    auto callback = parse_callback(fakes::authorize_redirect(*url));
    ASSERT_TRUE(callback) << c.name;
    EXPECT_EQ(callback->state, session->expected_state()) << c.name;
    if (c.tamper_state) callback->state = "forged";
    auto completed = session->complete(*callback);
    ASSERT_FALSE(completed) << c.name;
    EXPECT_EQ(kind_of(completed.error()), c.kind) << c.name << ": " << completed.error().full_message();
    if (!c.message.empty()) {
      EXPECT_EQ(completed.error().message(), c.message) << c.name;
    }
    EXPECT_TRUE(server.token_forms().empty()) << c.name;
    EXPECT_FALSE(session->into_manager()) << c.name;
  }
}

TEST(AuthorizationSession, AnIssuerAnnouncedAndSentIsAccepted) {
  OAuthServer server({.announce_iss = true});
  auto session = fakes::signed_in(server);
  EXPECT_TRUE(session->credentials());
}

TEST(AuthorizationSession, CredentialsPutInBecomeAManager) {
  auto session = *AuthorizationSession::create("http://127.0.0.1:9/mcp");
  EXPECT_FALSE(session->into_manager());
  EXPECT_FALSE(session->credentials());
  EXPECT_FALSE(session->complete({}));

  EXPECT_FALSE(session->set_credentials({.client_id = "c"}));
  StoredCredentials given{.client_id = "c"};
  given.token_response = TokenResponse{.access_token = "restored", .token_type = "Bearer"};
  given.granted_scopes = {"read"};
  ASSERT_TRUE(session->set_credentials(given));
  auto manager = session->into_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->server_url(), "http://127.0.0.1:9/mcp");
  EXPECT_EQ(manager->access_token(), "restored");
  EXPECT_EQ(manager->credentials()->granted_scopes, std::vector<std::string>{"read"});
}

}  // namespace
}  // namespace nuvex::mcp::auth
