#include "mcp_sdk/auth/metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/oauth_server.hpp"
#include "mcp_sdk/auth/error.hpp"

namespace nuvex::mcp::auth {
namespace {

using fakes::OAuthServer;
using fakes::OAuthServerScript;

std::optional<AuthError::Kind> kind_of(const base::Error& e) {
  const auto* found = e.find<AuthError>();
  return found ? std::optional(found->kind) : std::nullopt;
}

TEST(MetadataUrls, FollowTheWellKnownOrder) {
  EXPECT_EQ(*protected_resource_metadata_urls("https://h.test:8443/a/mcp/", std::nullopt),
            (std::vector<std::string>{"https://h.test:8443/.well-known/oauth-protected-resource/a/mcp",
                                      "https://h.test:8443/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(*protected_resource_metadata_urls("https://h.test/", std::nullopt),
            (std::vector<std::string>{"https://h.test/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(*protected_resource_metadata_urls("https://h.test/mcp", std::string("https://m.test/prm")),
            (std::vector<std::string>{"https://m.test/prm"}));
  EXPECT_EQ(*authorization_server_metadata_urls("https://as.test/tenant"),
            (std::vector<std::string>{"https://as.test/.well-known/oauth-authorization-server/tenant",
                                      "https://as.test/.well-known/openid-configuration/tenant",
                                      "https://as.test/tenant/.well-known/openid-configuration"}));
  EXPECT_FALSE(protected_resource_metadata_urls("not a url", std::nullopt));
}

TEST(ResourceCovers, SameOriginAndAPathPrefixAtASegment) {
  struct Case {
    const char* resource;
    const char* server;
    bool covers;
  };
  const Case cases[] = {
      {"https://h.test/mcp", "https://h.test/mcp", true},
      {"https://h.test/mcp/", "https://h.test/mcp", true},
      {"https://h.test", "https://h.test/mcp", true},
      {"https://h.test/a", "https://h.test/a/mcp", true},
      {"https://h.test:443/mcp", "https://h.test/mcp", true},
      {"https://H.Test/mcp", "https://h.test/mcp", true},
      {"HTTPS://h.test/mcp", "https://H.TEST/mcp", true},
      {"https://h.test/MCP", "https://h.test/mcp", false},
      {"https://h.test/mc", "https://h.test/mcp", false},
      {"https://h.test/mcp/x", "https://h.test/mcp", false},
      {"https://evil.test/mcp", "https://h.test/mcp", false},
      {"http://h.test/mcp", "https://h.test/mcp", false},
      {"https://h.test:8443/mcp", "https://h.test/mcp", false},
      {"", "https://h.test/mcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " for " + c.server);
    EXPECT_EQ(resource_covers(c.resource, c.server), c.covers);
  }
}

TEST(Discovery, FindsTheServerThroughEitherWellKnownDocument) {
  struct Case {
    const char* name;
    OAuthServerScript script;
  };
  Case cases[] = {
      {"path-suffixed, RFC 8414", {}},
      {"root only, OpenID with an issuer path",
       {.issuer_path = "/tenant", .resource_metadata_at_root_only = true, .openid_only = true}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthServer server(c.script);
    net::HttpClient http;
    auto resource = discover_protected_resource(http, server.resource(), std::nullopt);
    ASSERT_TRUE(resource) << resource.error().full_message();
    EXPECT_EQ(resource->authorization_servers, std::vector<std::string>{server.issuer()});
    auto as = discover_authorization_server(http, resource->authorization_servers.front());
    ASSERT_TRUE(as) << as.error().full_message();
    EXPECT_EQ(as->issuer, server.issuer());
    EXPECT_EQ(as->token_endpoint, server.origin() + "/token");
    EXPECT_EQ(*as->registration_endpoint, server.origin() + "/register");
  }
}

TEST(Discovery, TheChallengesDocumentIsTheOnlyOneAsked) {
  OAuthServer server;
  net::HttpClient http;
  auto resource = discover_protected_resource(http, server.resource(),
                                              server.origin() + "/.well-known/oauth-protected-resource/mcp");
  ASSERT_TRUE(resource) << resource.error().full_message();
  EXPECT_EQ(server.seen().size(), 1u);

  auto missing = discover_protected_resource(http, server.resource(), server.origin() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(kind_of(missing.error()), AuthError::Kind::Discovery);
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(Discovery, RefusesAnotherResourceOrIssuer) {
  {
    OAuthServer server({.resource_override = "http://127.0.0.1:1/mcp"});
    auto resource = discover_protected_resource(net::HttpClient{}, server.resource(), std::nullopt);
    ASSERT_FALSE(resource);
    EXPECT_EQ(kind_of(resource.error()), AuthError::Kind::ResourceMismatch);
    // A mismatch is an answer, not a missing document: the root URL is not tried.
    EXPECT_EQ(server.seen().size(), 1u);
  }
  {
    OAuthServer server({.issuer_override = "https://elsewhere.test"});
    auto as = discover_authorization_server(net::HttpClient{}, server.issuer());
    ASSERT_FALSE(as);
    EXPECT_EQ(kind_of(as.error()), AuthError::Kind::IssuerMismatch);
    EXPECT_NE(as.error().message().find("https://elsewhere.test"), std::string::npos);
  }
  {
    OAuthServer server({.issuer_path = "/a"});
    // Asked for the origin, the server only answers for its /a issuer.
    auto as = discover_authorization_server(net::HttpClient{}, server.origin());
    ASSERT_FALSE(as);
    EXPECT_EQ(kind_of(as.error()), AuthError::Kind::Discovery);
  }
}

TEST(Discovery, AnAddressADocumentNamesIsTakenOnlyWhenHttpsOrHttpOnLoopback) {
  const char* bad[] = {"file:///etc/passwd", "ftp://files.example.com/authorize", "http://auth.example.com/authorize"};
  using Field = std::optional<std::string> OAuthServerScript::*;
  const std::pair<Field, const char*> fields[] = {
      {&OAuthServerScript::authorization_server_override, "authorization server"},
      {&OAuthServerScript::authorization_endpoint_override, "authorization endpoint"},
      {&OAuthServerScript::token_endpoint_override, "token endpoint"},
      {&OAuthServerScript::registration_endpoint_override, "registration endpoint"},
  };
  for (const char* address : bad) {
    for (const auto& [field, what] : fields) {
      SCOPED_TRACE(std::string(what) + " " + address);
      OAuthServerScript script;
      script.*field = address;
      OAuthServer server(script);
      net::HttpClient http;
      auto resource = discover_protected_resource(http, server.resource(), std::nullopt);
      base::Result<AuthorizationServerMetadata> as = std::unexpected(base::Error("not reached"));
      if (resource) as = discover_authorization_server(http, resource->authorization_servers.front());
      const base::Error& error = resource ? as.error() : resource.error();
      ASSERT_FALSE(resource && as);
      EXPECT_EQ(kind_of(error), AuthError::Kind::Discovery);
      EXPECT_TRUE(error.message().starts_with(
          fmt::format("{} \"{}\" must use HTTPS unless it targets loopback (from {}", what, address, server.origin())))
          << error.message();
    }
  }

  // A challenge naming its document elsewhere is refused before any request.
  OAuthServer server;
  auto refused = discover_protected_resource(net::HttpClient{}, server.resource(), std::string("file:///etc/passwd"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), AuthError::Kind::Discovery);
  EXPECT_EQ(
      refused.error().message(),
      R"(resource metadata "file:///etc/passwd" must use HTTPS unless it targets loopback (from the server's challenge))");
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace nuvex::mcp::auth
