#include "core/oauth/client_rules.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"

namespace nuvex::oauth {
namespace {

using mcp::auth::StoredCredentials;
using mcp::auth::TokenResponse;
using testing::ScopedEnv;
using Scopes = std::vector<std::string>;

std::string joined(const Scopes& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(OAuthStaticClient, ComesFromTheEnvironmentOnlyWithAnIdentifier) {
  struct Case {
    const char* id;
    const char* secret;
    std::optional<StaticOAuthClientConfig> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "s3cret", std::nullopt},
      {"", nullptr, StaticOAuthClientConfig{"", std::nullopt, {}}},
      {" cid ", "s3cret", StaticOAuthClientConfig{" cid ", "s3cret", {}}},
      {"cid", "", StaticOAuthClientConfig{"cid", "", {}}},
      {"\xff", "s3cret", std::nullopt},
      {"cid", "\xc3\x28", StaticOAuthClientConfig{"cid", std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    ScopedEnv id("NUVEX_MCP_OAUTH_CLIENT_ID", c.id);
    ScopedEnv secret("NUVEX_MCP_OAUTH_CLIENT_SECRET", c.secret);
    EXPECT_EQ(env_static_oauth_client(), c.expected) << (c.id ? c.id : "(unset)");
  }
}

TEST(OAuthStaticClient, ASecretHandedOverInMemoryTakesTheVariablesPlace) {
  ScopedEnv id("NUVEX_MCP_OAUTH_CLIENT_ID", "cid");
  ScopedEnv secret("NUVEX_MCP_OAUTH_CLIENT_SECRET", "from-env");
  set_process_client_secret("in-memory");
  EXPECT_EQ(env_static_oauth_client(), (StaticOAuthClientConfig{"cid", "in-memory", {}}));
  EXPECT_EQ(std::getenv("NUVEX_MCP_OAUTH_CLIENT_SECRET"), std::string("from-env")) << "the environment is left alone";
}

class OAuthAuthorizationRequest : public ::testing::Test {
 protected:
  ScopedEnv metadata_url_{"NUVEX_MCP_OAUTH_CLIENT_METADATA_URL", nullptr};
};

TEST_F(OAuthAuthorizationRequest, ScopesComeFromTheStaticClientTheGrantAndTheChallenge) {
  const StaticOAuthClientConfig read_write{"cid", std::nullopt, {"read", "write"}};
  const StaticOAuthClientConfig read{"cid", std::nullopt, {"read"}};
  struct Case {
    const char* name;
    std::optional<StaticOAuthClientConfig> static_client;
    std::optional<std::string> challenge;
    std::string server_url;
    Scopes granted;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"static scopes", read_write, std::nullopt, "https://mcp.test/mcp", {"ignored"}, "read,write"},
      {"challenge widens",
       read,
       R"(Bearer error="insufficient_scope", scope="write admin")",
       "https://mcp.test/mcp",
       {"read", "write"},
       "read,write,admin"},
      {"challenge alone", std::nullopt, R"(Bearer scope="a b a")", "https://mcp.test/mcp", {}, "a,b"},
      {"challenge adds to static",
       read_write,
       R"(Bearer scope="admin")",
       "https://mcp.test/mcp",
       {},
       "read,write,admin"},
      {"no scope anywhere", std::nullopt, R"(Bearer realm="x")", "https://mcp.test/mcp", {}, ""},
      {"empty grant and static keep none",
       StaticOAuthClientConfig{"cid", std::nullopt, {}},
       R"(Bearer realm="x")",
       "https://mcp.test/mcp",
       {},
       ""},
      {"unparsable server url", std::nullopt, R"(Bearer scope="admin")", "not a url", {"read"}, "read"},
      {"case kept apart", std::nullopt, R"(Bearer scope="Read read")", "https://mcp.test/mcp", {"read"}, "read,Read"},
  };
  for (const auto& c : cases) {
    auto request = build_authorization_request("http://127.0.0.1:4242/oauth_callback", c.static_client, c.challenge,
                                               c.server_url, c.granted);
    EXPECT_EQ(joined(request.scopes), c.expected) << c.name;
    EXPECT_EQ(request.challenge, c.challenge.value_or("")) << c.name;
    EXPECT_EQ(request.redirect_uri, "http://127.0.0.1:4242/oauth_callback") << c.name;
    EXPECT_EQ(request.client_name, "nuvex") << c.name;
  }
}

TEST_F(OAuthAuthorizationRequest, AStaticClientPresentsItselfElseTheMetadataDocumentDoes) {
  auto with_static =
      build_authorization_request("r", StaticOAuthClientConfig{"cid", "s3", {}}, std::nullopt, "https://m.test", {});
  EXPECT_EQ(with_static.client_id, "cid");
  EXPECT_EQ(with_static.client_secret, "s3");
  EXPECT_EQ(with_static.client_metadata_url, "");
  EXPECT_FALSE(with_static.client_metadata_url_configured);

  auto built_in = build_authorization_request("r", std::nullopt, std::nullopt, "https://m.test", {});
  EXPECT_EQ(built_in.client_id, "");
  EXPECT_EQ(built_in.client_secret, "");
  EXPECT_EQ(built_in.client_metadata_url, kDefaultClientMetadataUrl);
  EXPECT_FALSE(built_in.client_metadata_url_configured);

  struct Case {
    const char* value;
    std::string url;
    bool configured;
  };
  for (const auto& c : std::vector<Case>{{"https://docs.test/client.json", "https://docs.test/client.json", true},
                                         {"", "", true},
                                         {"\xff", kDefaultClientMetadataUrl, false}}) {
    ScopedEnv env("NUVEX_MCP_OAUTH_CLIENT_METADATA_URL", c.value);
    auto request = build_authorization_request("r", std::nullopt, std::nullopt, "https://m.test", {});
    EXPECT_EQ(request.client_metadata_url, c.url) << c.value;
    EXPECT_EQ(request.client_metadata_url_configured, c.configured) << c.value;
    auto with_client = build_authorization_request("r", StaticOAuthClientConfig{"cid", std::nullopt, {}}, std::nullopt,
                                                   "https://m.test", {});
    EXPECT_EQ(with_client.client_metadata_url, "") << c.value;
    EXPECT_FALSE(with_client.client_metadata_url_configured) << c.value;
  }
}

TEST(OAuthScopeRules, ConfiguredScopesChangeComparesSets) {
  const StaticOAuthClientConfig aba{"cid", std::nullopt, {"a", "b", "a"}};
  const StaticOAuthClientConfig none{"cid", std::nullopt, {}};
  struct Case {
    const char* name;
    std::optional<StaticOAuthClientConfig> static_client;
    std::optional<Scopes> requested;
    Scopes granted;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing configured or recorded", std::nullopt, std::nullopt, {"x"}, false},
      {"recorded by a client now gone", std::nullopt, Scopes{"a"}, {"a"}, true},
      {"recorded empty by a client now gone", std::nullopt, Scopes{}, {}, true},
      {"same set in another order", aba, Scopes{"b", "a"}, {}, false},
      {"one more recorded", aba, Scopes{"a", "b", "c"}, {"a", "b", "c"}, true},
      {"one fewer recorded", aba, Scopes{"a"}, {"a", "b"}, true},
      {"empty both", none, Scopes{}, {}, false},
      {"unrecorded, granted covers", aba, std::nullopt, {"b", "a", "extra"}, false},
      {"unrecorded, granted misses one", aba, std::nullopt, {"a"}, true},
      {"unrecorded, nothing configured", none, std::nullopt, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configured_scopes_changed(c.static_client, c.requested, c.granted), c.changed) << c.name;
}

TEST(OAuthScopeRules, TokenIsDueWithUnderThirtySecondsLeft) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const system_clock::time_point now{seconds(1'800'000'000)};
  const std::int64_t t = 1'800'000'000;
  auto creds = [](std::optional<std::uint64_t> lifetime, std::optional<std::int64_t> received, bool token = true) {
    StoredCredentials c{.client_id = "cid"};
    if (token) c.token_response = TokenResponse{.access_token = "at", .token_type = "Bearer", .expires_in = lifetime};
    c.token_received_at = received;
    return c;
  };
  struct Case {
    const char* name;
    StoredCredentials credentials;
    system_clock::time_point now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"no token", creds(3600, t, false), now, true},
      {"no lifetime", creds(std::nullopt, t - 10'000), now, false},
      {"no receipt", creds(10, std::nullopt), now, false},
      {"30 s left", creds(130, t - 100), now, false},
      {"29 s left", creds(129, t - 100), now, true},
      {"expired long ago", creds(60, t - 100'000), now, true},
      {"received in the future", creds(60, t + 1000), now, false},
      {"short-lived from the start", creds(29, t), now, true},
      {"receipt at the far past",
       creds(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()), now, false},
      {"clock before the epoch", creds(100, 0), system_clock::time_point{seconds(-5000)}, false},
      {"fraction of a second cut", creds(130, t - 100), now + std::chrono::milliseconds(999), false},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token_needs_refresh(c.credentials, c.now), c.due) << c.name;
}

TEST(OAuthScopeRules, RefreshKeepsScopesTheServerLeftOut) {
  struct Case {
    const char* name;
    std::optional<Scopes> refreshed;
    Scopes previous;
    bool restored;
    std::string scopes_after;  // "-" when the response still has none
    std::string granted;
  };
  const std::vector<Case> cases = {
      {"left out", std::nullopt, {"read", "write"}, true, "read,write", "read,write"},
      {"left out, nothing before", std::nullopt, {}, false, "-", ""},
      {"named anew", Scopes{"read"}, {"read", "write"}, false, "read", "read"},
      {"named empty", Scopes{}, {"read"}, false, "", ""},
  };
  for (const auto& c : cases) {
    TokenResponse response{.access_token = "at", .token_type = "Bearer", .scopes = c.refreshed};
    EXPECT_EQ(restore_omitted_scopes(response, c.previous), c.restored) << c.name;
    EXPECT_EQ(response.scopes ? joined(*response.scopes) : "-", c.scopes_after) << c.name;
    EXPECT_EQ(joined(resolve_refreshed_granted_scopes(c.refreshed, c.previous)), c.granted) << c.name;
  }
}

}  // namespace
}  // namespace nuvex::oauth
