// The workspace sign-in against a scripted authorization server on
// loopback: token files and their keys, the transport rule, discovery,
// refresh, the browser sign-in with its callback pages, and the refusal to
// open a browser outside an interactive scope.

#include "providers/workspace_oauth/workspace_oauth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/settings_root.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"
#include "base/private_file.hpp"
#include "platform/browser.hpp"
#include "providers/databricks_auth.hpp"

namespace nuvex::providers::workspace_oauth {
namespace {

using namespace std::chrono_literals;
using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;

const std::vector<std::string> kScopes = {"all-apis", "offline_access"};

std::string query_value(const std::string& url, const std::string& key) {
  for (const auto& [k, v] : net::parse_form_query(url.substr(url.find('?') + 1)))
    if (k == key) return v;
  return "";
}

class WorkspaceOAuthTest : public fakes::SettingsRootTest {
 protected:
  WorkspaceOAuthTest() : SettingsRootTest({"NUVEX_OAUTH_CALLBACK_PORT", "BROWSER", "HTTP_PROXY", "http_proxy"}) {
    server.route("GET", "/oidc/.well-known/oauth-authorization-server",
                 {FakeReply::json(200, {{"authorization_endpoint", server.url("/oidc/authorize")},
                                        {"token_endpoint", server.url("/oidc/token")}})});
  }
  ~WorkspaceOAuthTest() override {
    platform::set_browser_opener({});
    for (auto& t : browsers) t.join();
  }

  // The "browser" comes back to the callback with `extra` added to the
  // query, as the authorization server would redirect it.
  void browse(std::string extra) {
    platform::set_browser_opener([this, extra](std::string_view url) -> base::Result<void> {
      const std::string text(url);
      std::lock_guard lock(mu);
      opened.push_back(text);
      browsers.emplace_back([text, extra] {
        const std::string back = query_value(text, "redirect_uri") + "?" + extra + "&state=" + query_value(text, "state");
        auto got = net::HttpClient(net::HttpClientOptions{.proxy = ""}).send({.url = back, .timeout = 20s});
        EXPECT_TRUE(got) << got.error().full_message();
      });
      return {};
    });
  }

  std::filesystem::path file() const { return token_file(server.origin(), "databricks-cli", kScopes); }
  base::Result<std::string> token() {
    return get_oauth_token(server.origin(), "databricks-cli", "http://localhost", kScopes);
  }

  FakeProviderServer server;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;
};

TEST(WorkspaceOAuthRules, TokenFileKeysAndTheTransportRule) {
  fakes::SettingsRoot root;
  EXPECT_NE(token_file("ab", "c", {"s"}), token_file("a", "bc", {"s"}));
  EXPECT_NE(token_file("h", "c", {"a", "b"}), token_file("h", "c", {"b", "a"}));
  EXPECT_EQ(token_file("h", "c", {"s"}).filename().string().size(), 64u + 5u);

  for (auto [url, ok] : {std::pair{"https://ws.example.com", true}, std::pair{"http://localhost:1", true},
                         std::pair{"http://LOCALHOST:1", true}, std::pair{"http://127.9.9.9", true},
                         std::pair{"http://[::1]:8", true}, std::pair{"http://localhost.example.com", false},
                         std::pair{"http://ws.example.com", false}, std::pair{"ftp://localhost", false}}) {
    auto parsed = net::Url::parse(url, {.any_scheme = true});
    ASSERT_TRUE(parsed) << url;
    auto rule = endpoint_transport(*parsed);
    EXPECT_EQ(rule.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(rule.error().message(), "OAuth endpoint must use HTTPS unless it targets loopback");
    }
  }
}

TEST(WorkspaceOAuthRules, CallbackPages) {
  std::vector<CallbackOutcome> delivered;
  auto deliver = [&](CallbackOutcome outcome) {
    delivered.push_back(outcome);
    return delivered.size() == 1;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    const char* page;
  };
  for (const Case& c : std::vector<Case>{
           {{{"code", "c"}}, "<h2>Error</h2><p>Authentication failed.</p>"},
           {{{"code", "c"}, {"state", "wrong"}}, "<h2>Error</h2><p>State mismatch.</p>"},
           {{{"code", "c"}, {"state", "s"}}, "<h2>Login Success</h2><p>You can close this window</p>"},
           {{{"code", "c2"}, {"state", "s"}}, "<h2>Error</h2><p>Authentication already completed.</p>"},
           {{{"error", "access_denied"}}, "<h2>Error</h2><p>Authentication failed.</p>"}}) {
    auto page = callback_page({.path = "/", .query = c.query}, "s", deliver);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, c.page);
  }
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].code, "c");
  EXPECT_EQ(delivered[2].error, "access_denied");
}

TEST_F(WorkspaceOAuthTest, DiscoveryResolvesAgainstTheHostPath) {
  server.route("GET", "/workspace/oidc/",
               {FakeReply::json(200, {{"authorization_endpoint", "https://ws.example.com/a"},
                                      {"token_endpoint", server.url("/t")}})});
  EXPECT_TRUE(get_workspace_endpoints(server.url("/workspace")));
  EXPECT_TRUE(get_workspace_endpoints(server.url("/workspace/")));
  auto seen = server.seen("GET", "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/oidc/.well-known/oauth-authorization-server");
  EXPECT_EQ(seen[1].path, "/workspace/oidc/.well-known/oauth-authorization-server");

  // A token endpoint that would take the code in clear, or a page for the
  // browser that is not https or http on loopback, is refused by name.
  const std::string authorize = "https://ws.example.com/a", token_url = server.url("/t");
  const std::tuple<std::string, std::string, std::string> refusals[] = {
      {authorize, "http://ws.example.com/t", R"(token_endpoint "http://ws.example.com/t")"},
      {authorize, "ftp://127.0.0.1/t", R"(token_endpoint "ftp://127.0.0.1/t")"},
      {"file:///etc/passwd", token_url, R"(authorization_endpoint "file:///etc/passwd")"},
      {"ftp://ws.example.com/a", token_url, R"(authorization_endpoint "ftp://ws.example.com/a")"},
      {"http://ws.example.com/a", token_url, R"(authorization_endpoint "http://ws.example.com/a")"},
      {"x", token_url, R"(authorization_endpoint "x")"},
  };
  for (const auto& [authorization_endpoint, token_endpoint, named] : refusals) {
    server.route("GET", "/oidc/.well-known/oauth-authorization-server",
                 {FakeReply::json(
                     200, {{"authorization_endpoint", authorization_endpoint}, {"token_endpoint", token_endpoint}})});
    auto refused = get_workspace_endpoints(server.origin());
    ASSERT_FALSE(refused) << named;
    EXPECT_EQ(refused.error().message(), named + " must use HTTPS unless it targets loopback");
  }
}

TEST_F(WorkspaceOAuthTest, StoredTokensAreUsedUntilExpiryThenRefreshed) {
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(save_token(file(), {"fresh", "r1", now + 1h}));
  EXPECT_EQ(token().value(), "fresh");
  EXPECT_EQ(server.seen().size(), 0u);

  // An expiry past the clock's years is as good as none.
  ASSERT_TRUE(base::write_private_file(
      file(), R"({"access_token":"far","refresh_token":"r1","expires_at":"2999-01-01T00:00:00Z"})"));
  EXPECT_EQ(token().value(), "far");
  EXPECT_EQ(server.seen().size(), 0u);

  ASSERT_TRUE(save_token(file(), {"old", "r1", now - 1s}));
  server.route("POST", "/oidc/token", {FakeReply::json(200, {{"access_token", "new"}, {"expires_in", "3600"}})});
  EXPECT_EQ(token().value(), "new");
  auto posted = server.seen("POST", "/oidc/token");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=databricks-cli");
  // The old refresh token stays; an expiry given as text is no expiry.
  EXPECT_EQ(load_token(file()), (TokenData{"new", "r1", std::nullopt}));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A record without a refresh token counts as no sign-in at all.
  ASSERT_TRUE(base::write_private_file(file(), R"({"access_token":"x","refresh_token":null,"expires_at":null})"));
  EXPECT_FALSE(load_token(file()));
  EXPECT_TRUE(cleanup_oauth_cache());
  EXPECT_TRUE(cleanup_oauth_cache());
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(WorkspaceOAuthTest, OutsideAnInteractiveScopeNoBrowserOpens) {
  browse("code=c");
  auto refused = databricks_def::oauth_token_provider(server.origin(), "databricks-cli", "http://localhost", kScopes, {});
  ASSERT_FALSE(refused);
  auto error = provider_types::ProviderError::from_error(refused.error());
  EXPECT_EQ(error.display(),
            "Authentication error: Databricks is not signed in. Run `nuvex configure` to sign in, then try again.");
  EXPECT_TRUE(opened.empty());
}

TEST_F(WorkspaceOAuthTest, BrowserSignInWithPkceAndARefusalThatEndsAtOnce) {
  server.route("POST", "/oidc/token",
               {FakeReply::json(200, {{"access_token", "signed-in"}, {"refresh_token", "r"}, {"expires_in", 60}})});
  InteractiveLoginScope interactive;
  browse("code=the-code");
  EXPECT_EQ(token().value(), "signed-in");
  ASSERT_EQ(opened.size(), 1u);
  const std::string& url = opened[0];
  EXPECT_TRUE(url.starts_with(server.url("/oidc/authorize") + "?response_type=code&client_id=databricks-cli"));
  EXPECT_EQ(query_value(url, "scope"), "all-apis offline_access");
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "state").size(), 16u);
  const std::string redirect = query_value(url, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://localhost:")) << redirect;

  auto posted = server.seen("POST", "/oidc/token");
  ASSERT_EQ(posted.size(), 1u);
  auto form = net::parse_form_query(posted[0].body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "the-code");
  EXPECT_EQ(form[2].second, redirect);
  EXPECT_EQ(net::pkce_code_challenge(form[3].second), query_value(url, "code_challenge"));
  EXPECT_EQ(load_token(file())->access_token, "signed-in");

  // The server's refusal fails the sign-in without the minute's wait.
  ASSERT_TRUE(cleanup_oauth_cache());
  browse("error=access_denied");
  auto refused = token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Authentication failed: access_denied");
}

TEST_F(WorkspaceOAuthTest, AStoredTokenNeverWaitsBehindAnotherWorkspacesSignIn) {
  // Workspace A has no browser: its address goes to standard error, never
  // to standard output, and its sign-in waits.
  std::promise<void> asked;
  platform::set_browser_opener([&](std::string_view) -> base::Result<void> {
    asked.set_value();
    return base::fail("no browser");
  });
  InteractiveLoginScope interactive;
  base::CancellationToken stop;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::thread waiting([&] {
    auto a = get_oauth_token(server.origin(), "databricks-cli", "http://localhost", kScopes, stop);
    EXPECT_FALSE(a);
  });
  asked.get_future().wait();

  // Workspace B's stored token comes back meanwhile.
  const std::string other = server.url("/b");
  ASSERT_TRUE(save_token(token_file(other, "databricks-cli", kScopes), {"b-token", "r", std::nullopt}));
  EXPECT_EQ(get_oauth_token(other, "databricks-cli", "http://localhost", kScopes).value(), "b-token");
  stop.cancel();
  waiting.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("oidc/authorize"), std::string::npos);
  EXPECT_NE(err.find("Please open this URL in your browser:\n" + server.url("/oidc/authorize") + "?"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace nuvex::providers::workspace_oauth
