#include "providers/huggingface_auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "fakes/huggingface_oauth.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "net/pkce.hpp"
#include "platform/browser.hpp"

namespace nuvex::providers::huggingface_auth {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> keys_of(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) out.push_back(k);
  return out;
}

std::string value_of(const Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "<absent>";
}

bool url_safe(const std::string& text) {
  return text.find_first_not_of("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
         std::string::npos;
}

std::string state_of(const std::string& authorize_url) {
  return value_of(net::parse_form_query(authorize_url.substr(authorize_url.find('?') + 1)), "state");
}

net::HttpResponse get(const std::string& url) {
  auto response = net::HttpClient(net::HttpClientOptions{.proxy = ""}).send({.url = url, .timeout = 20s});
  EXPECT_TRUE(response) << response.error().full_message();
  return response ? *response : net::HttpResponse{};
}

std::string callback_url(const Pairs& params) { return redirect_uri() + "?" + net::form_query(params); }

bool port_is_free() { return net::LoopbackListener::bind(kCallbackPort).has_value(); }

constexpr const char* kClient = "https://client.test/huggingface-client-metadata.json";
constexpr const char* kNotSetUp = "Hugging Face sign-in is not set up in this build: set HUGGINGFACE_OAUTH_CLIENT_ID";

class HuggingFaceLoginTest : public fakes::SettingsRootTest {
 protected:
  void TearDown() override {
    platform::set_browser_opener({});
    for (auto& t : browsers_) t.join();
  }

  void serve(fakes::HuggingFaceOAuthScript script = {}) {
    server_.emplace(std::move(script));
    host_.emplace("HUGGINGFACE_OAUTH_HOST", server_->origin().c_str());
    client_.emplace("HUGGINGFACE_OAUTH_CLIENT_ID", kClient);
  }

  // The "browser" runs `visit` with the authorize address on a thread of
  // its own, as a real one would not hold the sign-in up.
  void browse_with(std::function<void(const std::string& url)> visit) {
    platform::set_browser_opener([this, visit = std::move(visit)](std::string_view url) -> base::Result<void> {
      {
        std::lock_guard lk(mu_);
        opened_.emplace_back(url);
      }
      opened_cv_.notify_all();
      browsers_.emplace_back([visit, u = std::string(url)] { visit(u); });
      return {};
    });
  }
  // Fetches the authorize address and follows its redirect to the callback.
  void browse_normally() {
    browse_with([](const std::string& url) { EXPECT_EQ(get(url).status, 200); });
  }
  bool wait_until_opened() {
    std::unique_lock lk(mu_);
    return opened_cv_.wait_for(lk, 20s, [&] { return !opened_.empty(); });
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

  fakes::CallbackPortLock port_lock_;
  std::optional<fakes::HuggingFaceOAuthServer> server_;
  std::optional<testing::ScopedEnv> host_;
  std::optional<testing::ScopedEnv> client_;
  std::mutex mu_;
  std::condition_variable opened_cv_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

TEST_F(HuggingFaceLoginTest, ABrowserThatFollowsTheRedirectSignsInWithTheVerifierOfTheChallenge) {
  serve();
  fakes::TempDir bin;
  testing::ScopedEnv browser("BROWSER", fakes::write_following_browser(bin.path()).c_str());

  const auto before = std::chrono::system_clock::now();
  auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 30s});
  ASSERT_TRUE(record) << record.error().full_message();
  EXPECT_EQ(record->access_token, "hf-access-code-1");
  EXPECT_EQ(record->refresh_token, "hf-refresh");
  ASSERT_TRUE(record->expires_at);
  EXPECT_GE(*record->expires_at, before + 3600s);
  EXPECT_LE(*record->expires_at, std::chrono::system_clock::now() + 3600s);

  const auto authorize = server_->authorize_queries();
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(keys_of(authorize[0]), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                                             "code_challenge", "code_challenge_method", "state"}));
  EXPECT_EQ(value_of(authorize[0], "response_type"), "code");
  EXPECT_EQ(value_of(authorize[0], "client_id"), kClient);
  EXPECT_EQ(value_of(authorize[0], "redirect_uri"), "http://127.0.0.1:17863/oauth/huggingface/callback");
  EXPECT_EQ(value_of(authorize[0], "scope"), "read-repos gated-repos inference-api");
  EXPECT_EQ(value_of(authorize[0], "code_challenge_method"), "S256");
  const std::string state = value_of(authorize[0], "state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_TRUE(url_safe(state)) << state;

  const auto tokens = server_->token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].header("Accept"), "application/json");
  const auto form = net::parse_form_query(tokens[0].body);
  EXPECT_EQ(keys_of(form),
            (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
  EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
  EXPECT_EQ(value_of(form, "code"), "code-1");
  EXPECT_EQ(value_of(form, "redirect_uri"), value_of(authorize[0], "redirect_uri"));
  EXPECT_EQ(value_of(form, "client_id"), kClient);
  const std::string verifier = value_of(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_TRUE(url_safe(verifier)) << verifier;
  EXPECT_EQ(net::pkce_code_challenge(verifier), value_of(authorize[0], "code_challenge"));

  EXPECT_TRUE(port_is_free());
}

// No client id is built in: without the setting the sign-in is refused
// before anything is opened or asked.
TEST_F(HuggingFaceLoginTest, WithoutAClientIdTheSignInIsRefusedBeforeTheBrowserOpens) {
  serve();
  client_.reset();
  browse_normally();
  auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 30s});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), kNotSetUp);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(server_->authorize_queries().empty());
  EXPECT_TRUE(port_is_free());
}

TEST_F(HuggingFaceLoginTest, AHostThatIsNotHttpsOrHttpOnLoopbackIsRefusedBeforeTheBrowserOpens) {
  serve();
  browse_normally();
  for (const char* host : {"file:///etc", "ftp://huggingface.example.com", "http://huggingface.example.com"}) {
    SCOPED_TRACE(host);
    testing::ScopedEnv setting("HUGGINGFACE_OAUTH_HOST", host);
    // A short wait, so a sign-in that starts anyway ends soon.
    auto record = perform_loopback_oauth_flow({.callback = 2s, .token_exchange = 30s});
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(),
              fmt::format("authorize URL \"{}/oauth/authorize\" must use HTTPS unless it targets loopback", host));
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(server_->authorize_queries().empty());
  EXPECT_TRUE(port_is_free());
}

TEST_F(HuggingFaceLoginTest, CallbacksWithoutTheRightStateAreTurnedAwayAndTheWaitGoesOn) {
  serve();
  browse_with([](const std::string& url) {
    for (const Pairs& forged : {Pairs{{"code", "forged"}}, Pairs{{"code", "forged"}, {"state", "wrong"}},
                                Pairs{{"error", "access_denied"}, {"state", "wrong"}}}) {
      const auto refused = get(callback_url(forged));
      EXPECT_EQ(refused.status, 400);
      EXPECT_NE(refused.body.find("Invalid state - potential CSRF attack"), std::string::npos);
    }
    const auto accepted = get(url);  // the real redirect, with the right state
    EXPECT_EQ(accepted.status, 200);
    EXPECT_NE(accepted.body.find("Authorization Successful"), std::string::npos);
    EXPECT_EQ(accepted.header("Content-Type"), "text/html; charset=utf-8");
  });

  auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 30s});
  ASSERT_TRUE(record) << record.error().full_message();
  const auto forms = server_->token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(value_of(forms[0], "code"), "code-1");
}

TEST_F(HuggingFaceLoginTest, ACallbackWithTheRightStateButNoCodeEndsTheSignInWithItsMessage) {
  struct Case {
    Pairs params;
    std::string message;
    std::string shown;  // as the failure page has it
  };
  const std::vector<Case> cases = {
      {{{"error", "access_denied"}, {"error_description", "User said <no> & left"}},
       "User said <no> & left",
       "User said &lt;no&gt; &amp; left"},
      {{{"error", "access_denied"}}, "access_denied", "access_denied"},
      {{{"code", "abc"}, {"error", "server_error"}}, "server_error", "server_error"},
      {{}, "Missing authorization code", "Missing authorization code"},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    browse_with([params = c.params, shown = c.shown](const std::string& url) {
      Pairs with_state = params;
      with_state.emplace_back("state", state_of(url));
      const auto page = get(callback_url(with_state));
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find("Authorization Failed"), std::string::npos);
      EXPECT_NE(page.body.find(shown), std::string::npos) << page.body;
    });
    auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 30s});
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), "Hugging Face OAuth callback error: " + c.message);
  }
  EXPECT_TRUE(server_->token_requests().empty());
}

TEST_F(HuggingFaceLoginTest, ASecondSignInIsRefusedAtOnceWhileTheFirstWaitsAndANewOneMayStartAfter) {
  serve();
  browse_with([](const std::string&) {});  // the user never comes back
  base::CancellationToken first_cancel;
  std::optional<base::Result<HuggingFaceTokenData>> first;
  std::thread first_run([&] { first = perform_loopback_oauth_flow({.callback = 60s}, first_cancel); });
  ASSERT_TRUE(wait_until_opened());

  auto second = perform_loopback_oauth_flow({.callback = 60s});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Another Hugging Face OAuth flow is already in progress; please try again later");
  EXPECT_EQ(opened().size(), 1u);  // the second one got nowhere near the browser

  first_cancel.cancel();
  first_run.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_TRUE(port_is_free());

  auto third = perform_loopback_oauth_flow({.callback = 100ms});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Hugging Face OAuth flow timed out");
  EXPECT_TRUE(port_is_free());
}

TEST_F(HuggingFaceLoginTest, ATakenPortIsNamedInTheError) {
  serve();
  browse_normally();
  auto held = net::LoopbackListener::bind(kCallbackPort);
  ASSERT_TRUE(held) << held.error().full_message();
  auto record = perform_loopback_oauth_flow({.callback = 30s});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(),
            "Hugging Face OAuth callback server failed to bind to 127.0.0.1:17863: port 17863 is already in use");
  EXPECT_TRUE(opened().empty());
}

TEST_F(HuggingFaceLoginTest, AHungTokenEndpointFailsTheSignInAtTheExchangeTimeOut) {
  serve({.token_delay = 30s});
  browse_normally();
  const auto start = std::chrono::steady_clock::now();
  auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 500ms});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "Hugging Face token exchange timed out after 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(server_->token_requests().size(), 1u);
  // The lock went with the failure.
  browse_with([](const std::string&) {});
  auto next = perform_loopback_oauth_flow({.callback = 50ms});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "Hugging Face OAuth flow timed out");
}

TEST_F(HuggingFaceLoginTest, TokenEndpointAnswersThatAreNoTokenFailTheSignIn) {
  struct Case {
    fakes::HuggingFaceOAuthScript script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.token_failure_status = 400, .failure_body = R"({"error":"invalid_grant"})"},
       R"(Hugging Face token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {{.token_failure_status = 503, .failure_body = "down"},
       "Hugging Face token exchange failed (503 Service Unavailable): down"},
      {{.omit_access_token = true}, "error decoding response body: missing field `access_token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    serve(c.script);
    browse_normally();
    auto record = perform_loopback_oauth_flow({.callback = 30s, .token_exchange = 30s});
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), c.error);
  }
}

TEST(HuggingFaceTokenRecord, TheResponseBecomesARecordWithTheFallbackRefreshToken) {
  const auto now = std::chrono::system_clock::now();
  auto full = token_data_from_response_with_refresh_fallback({"a", "r", 60}, "old");
  EXPECT_EQ(full.refresh_token, "r");
  ASSERT_TRUE(full.expires_at);
  EXPECT_GE(*full.expires_at, now + 60s);

  auto bare = token_data_from_response_with_refresh_fallback({"a", std::nullopt, std::nullopt}, "old");
  EXPECT_EQ(bare.refresh_token, "old");
  EXPECT_FALSE(bare.expires_at);
  EXPECT_FALSE(
      token_data_from_response_with_refresh_fallback({"a", std::nullopt, std::nullopt}, std::nullopt).refresh_token);
}

TEST(HuggingFaceTokenRecord, TheFileIsCompactOwnerOnlyAndKeepsTheInstantExactly) {
  using std::chrono::system_clock;
  auto at = [](std::chrono::nanoseconds extra) {
    auto whole = base::parse_rfc3339("2026-12-28T10:00:00Z");
    EXPECT_TRUE(whole);
    return std::chrono::time_point_cast<system_clock::duration>(*whole + extra);
  };
  struct Case {
    HuggingFaceTokenData record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"tok", "ref", at(0ns)}, R"({"access_token":"tok","refresh_token":"ref","expires_at":"2026-12-28T10:00:00Z"})"},
      {{"tok", std::nullopt, at(123ms)},
       R"({"access_token":"tok","refresh_token":null,"expires_at":"2026-12-28T10:00:00.123Z"})"},
      {{"tok", "ref", at(123456us)},
       R"({"access_token":"tok","refresh_token":"ref","expires_at":"2026-12-28T10:00:00.123456Z"})"},
      {{"tok", std::nullopt, std::nullopt}, R"({"access_token":"tok","refresh_token":null,"expires_at":null})"},
  };
  fakes::TempDir dir;
  const auto path = dir.path() / "huggingface" / "oauth" / "tokens.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(save_oauth_token_to_path(path, c.record));
    EXPECT_EQ(fakes::read_file(path), c.text);
    EXPECT_EQ(fakes::mode_of(path) & 0777, 0600u);
    EXPECT_EQ(load_oauth_token_from_path(path), c.record);
  }
  // "Never expires" written as a year past the clock's.
  fakes::write_file(path, R"({"access_token":"tok","refresh_token":"ref","expires_at":"2999-01-01T00:00:00Z"})");
  const auto far = load_oauth_token_from_path(path);
  ASSERT_TRUE(far && far->expires_at);
  EXPECT_GT(*far->expires_at, system_clock::now() + 100 * 365 * 24h);
}

class HuggingFaceTokenResolutionTest : public fakes::SettingsRootTest {
 protected:
  HuggingFaceTokenResolutionTest() : SettingsRootTest({"HF_TOKEN"}) {}
  fakes::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "tokens.json";
};

TEST_F(HuggingFaceTokenResolutionTest, AnExpiredRecordIsRenewedWithItsRefreshTokenAndWrittenBack) {
  const auto now = std::chrono::system_clock::now();
  const auto past = now - 1s;
  const auto future = now + 1h;
  const base::Json without_refresh = {{"expires_in", 3600}};
  struct Case {
    std::string name;
    std::optional<HuggingFaceTokenData> stored;
    fakes::HuggingFaceOAuthScript script;
    std::optional<std::string> token;  // none with `error` empty: no token
    std::string error;
    std::optional<std::string> refresh_sent;
    std::optional<std::string> refresh_kept;  // the file's refresh token afterwards
    base::Result<std::string> client = "client";
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, std::nullopt, "", std::nullopt, std::nullopt},
      {"not yet expired", HuggingFaceTokenData{"live", "r1", future}, {}, "live", "", std::nullopt, "r1"},
      {"not yet expired, no client id set up",
       HuggingFaceTokenData{"live", "r1", future},
       {},
       "live",
       "",
       std::nullopt,
       "r1",
       client_id()},
      {"expired, no client id set up to renew it with",
       HuggingFaceTokenData{"old", "r1", past},
       {},
       std::nullopt,
       kNotSetUp,
       std::nullopt,
       "r1",
       client_id()},
      {"never expires",
       HuggingFaceTokenData{"forever", std::nullopt, std::nullopt},
       {},
       "forever",
       "",
       std::nullopt,
       std::nullopt},
      {"expired, nothing to renew with",
       HuggingFaceTokenData{"old", std::nullopt, past},
       {},
       std::nullopt,
       "",
       std::nullopt,
       std::nullopt},
      {"expired and renewed", HuggingFaceTokenData{"old", "r1", past}, {}, "hf-refreshed-r1", "", "r1", "hf-refresh"},
      {"renewed without a new refresh token",
       HuggingFaceTokenData{"old", "r1", past},
       {.token_body = without_refresh},
       "hf-refreshed-r1",
       "",
       "r1",
       "r1"},
      {"an empty refresh token is still tried",
       HuggingFaceTokenData{"old", "", past},
       {},
       "hf-refreshed-",
       "",
       "",
       "hf-refresh"},
      {"renewal refused",
       HuggingFaceTokenData{"old", "r1", past},
       {.token_failure_status = 400, .failure_body = "no"},
       std::nullopt,
       "Hugging Face token refresh failed (400 Bad Request): no",
       "r1",
       "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HuggingFaceOAuthServer server(c.script);
    std::filesystem::remove(path_);
    if (c.stored) {
      ASSERT_TRUE(save_oauth_token_to_path(path_, *c.stored));
    }
    const std::string before = fakes::read_file(path_);

    auto got = refreshed_or_usable_oauth_token_from_path(path_, c.client, server.origin() + "/oauth/token");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(fakes::read_file(path_), before);
    } else {
      ASSERT_TRUE(got) << got.error().full_message();
      EXPECT_EQ(*got, c.token);
    }
    const auto forms = server.token_forms();
    ASSERT_EQ(forms.size(), c.refresh_sent ? 1u : 0u);
    if (c.refresh_sent) {
      EXPECT_EQ(forms[0],
                (Pairs{{"grant_type", "refresh_token"}, {"refresh_token", *c.refresh_sent}, {"client_id", "client"}}));
    }
    if (c.stored) {
      const auto after = load_oauth_token_from_path(path_);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->refresh_token, c.refresh_kept);
      if (c.token) {
        EXPECT_EQ(after->access_token, *c.token);
      }
    }
  }
}

TEST_F(HuggingFaceTokenResolutionTest, TheSignInComesBeforeTheSecretAndTheSecretsErrorBeforeTheSignIns) {
  using Source = base::Result<std::optional<std::string>>;
  const auto source = [](Source result) { return [result] { return result; }; };
  const Source none = std::optional<std::string>();
  const Source oauth_token = std::optional<std::string>("oauth");
  const Source secret_token = std::optional<std::string>("secret");
  const Source oauth_error = base::fail("refresh failed");
  const Source secret_error = base::fail("keyring locked");
  struct Case {
    Source oauth, secret;
    std::string expected;  // the token, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {oauth_token, secret_token, "oauth", true},
      {none, secret_token, "secret", true},
      {oauth_error, secret_token, "secret", true},
      {oauth_error, none, "refresh failed", false},
      {none, secret_error, "keyring locked", false},
      {oauth_error, secret_error, "keyring locked", false},
      {none, none, "Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto got = resolve_token_async_from_sources(source(c.oauth), source(c.secret));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.expected);
  }

  EXPECT_EQ(resolve_token_async_with_provider_token("given").value_or(""), "given");
  testing::ScopedEnv hf_token("HF_TOKEN", "from-env");
  EXPECT_EQ(resolve_token_async_with_provider_token(std::nullopt).value_or(""), "from-env");
}

}  // namespace
}  // namespace nuvex::providers::huggingface_auth
