#include "providers/gemini_oauth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"
#include "net/url.hpp"
#include "platform/browser.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/code_assist.hpp"
#include "providers/interactive_login.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using fakes::RecordingServer;
using fakes::SettingsRoot;
using gemini_oauth::SetupData;
using provider_types::ProviderError;
using testing::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace go = gemini_oauth;
using Clock = std::chrono::system_clock;
using Pairs = std::vector<std::pair<std::string, std::string>>;

fs::path token_path() { return config_file("gemini_oauth/tokens.json"); }

void write_setup(const SetupData& setup) {
  fs::create_directories(token_path().parent_path());
  ASSERT_TRUE(base::write_file_atomically(token_path(), go::to_file_text(setup), base::FileMode::OwnerOnly));
}

std::string value_of(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "<absent>";
}

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return text + "|error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

// Google's token endpoint and the Code Assist API on one loopback port.
struct GoogleFake {
  std::mutex mu;
  int refresh_status = 200;
  Json refresh_answer = {{"access_token", "at-refreshed"}, {"expires_in", 3599}};
  Json exchange_answer = {{"access_token", "at-new"}, {"refresh_token", "rt-new"}, {"expires_in", 3599}};
  Json load_answer = {{"cloudaicompanionProject", "proj-1"}};
  Json onboard_answer = {{"done", true}, {"response", {{"cloudaicompanionProject", {{"id", "proj-made"}}}}}};
  std::vector<Json> polls;  // answers of the operation GETs, the last one repeats
  int stream_status = 200;
  std::string stream_body;
  std::optional<std::pair<int, std::string>> first_refusal;  // answers the next stream request once
  std::atomic<int> polled{0};

  RecordingServer server{[this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    std::lock_guard lk(mu);
    auto json = [&](int status, const Json& body) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
    if (req.path == "/token") {
      const auto form = net::parse_form_query(req.body);
      if (value_of(form, "grant_type") == "refresh_token") return json(refresh_status, refresh_answer);
      return json(200, exchange_answer);
    }
    if (req.path == "/v1internal:loadCodeAssist") return json(200, load_answer);
    if (req.path == "/v1internal:onboardUser") return json(200, onboard_answer);
    if (req.path.starts_with("/v1internal/operations/")) {
      const std::size_t i = std::min<std::size_t>(polled++, polls.empty() ? 0 : polls.size() - 1);
      return json(200, polls.empty() ? Json::object() : polls[i]);
    }
    if (req.path == "/v1internal:streamGenerateContent") {
      if (first_refusal) {
        res.status = first_refusal->first;
        res.set_content(first_refusal->second, "text/plain");
        first_refusal.reset();
        return;
      }
      res.status = stream_status;
      res.set_content(stream_body, stream_status == 200 ? "text/event-stream" : "text/plain");
      return;
    }
    json(404, {{"error", "no route"}});
  }};
  ScopedEnv auth_host{"GEMINI_OAUTH_AUTH_HOST", "https://accounts.example.com"};
  ScopedEnv token_host{"GEMINI_OAUTH_TOKEN_HOST", server.origin().c_str()};
  ScopedEnv code_assist{"CODE_ASSIST_HOST", server.origin().c_str()};
  ScopedEnv client_id{"GEMINI_OAUTH_CLIENT_ID", "client-g"};
  ScopedEnv client_secret{"GEMINI_OAUTH_CLIENT_SECRET", "secret-g"};

  std::vector<fakes::SeenRequest> to(std::string_view path) {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : server.seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
};

// Plays the user's browser: reads the authorize URL and calls the redirect
// back with a code and the URL's state (or another state).
struct Browser {
  std::vector<std::string> opened;
  std::optional<std::string> forged_state;
  Browser() {
    platform::set_browser_opener([this](std::string_view url) -> base::Result<void> {
      opened.emplace_back(url);
      const auto query = net::parse_form_query(url.substr(url.find('?') + 1));
      const std::string state = forged_state.value_or(value_of(query, "state"));
      net::HttpRequest callback;
      callback.url = value_of(query, "redirect_uri") + "?" + net::form_query({{"code", "auth-code"}, {"state", state}});
      auto sent = net::HttpClient().send(callback);
      if (!sent) return std::unexpected(sent.error());
      return {};
    });
  }
  ~Browser() { platform::set_browser_opener({}); }
};

std::shared_ptr<GeminiOAuthProvider> provider() {
  auto made = GeminiOAuthProvider::from_env({}, std::nullopt);
  EXPECT_TRUE(made);
  return std::static_pointer_cast<GeminiOAuthProvider>(*made);
}

SetupData valid_setup(Clock::duration left = 2h) { return {"proj-1", {"at-1", "rt-1", Clock::now() + left}}; }

TEST(GeminiTokenFile, KeepsProjectAndTokenAndClampsLifetimes) {
  const auto at = Clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 5 / 6});
  EXPECT_EQ(go::to_file_text({"p", {"a", "r", at}}),
            R"({"project_id":"p","token":{"access_token":"a","refresh_token":"r","expires_at":"2026-05-06T00:00:00Z"}})");
  auto read = go::from_file_text(
      R"({"project_id":"p","token":{"access_token":"a","refresh_token":"r","expires_at":"2026-05-06T02:00:00+02:00"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token.expires_at, at);
  EXPECT_FALSE(go::from_file_text(R"({"token":{"access_token":"a","refresh_token":"r","expires_at":"2026-05-06T00:00:00Z"}})"));
  auto far = go::from_file_text(
      R"({"project_id":"p","token":{"access_token":"a","refresh_token":"r","expires_at":"2999-01-01T00:00:00Z"}})");
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_GT(far->token.expires_at, Clock::now() + 100 * 365 * 24h);

  const auto now = Clock::now();
  EXPECT_EQ(go::expiry_after(std::nullopt, now), now + 3600s);
  EXPECT_EQ(go::expiry_after(10, now), now + 10s);
  EXPECT_EQ(go::expiry_after(-5, now), now);
  EXPECT_EQ(go::expiry_after(INT64_MAX, now), now + 400 * 24h);
}

TEST(GeminiRetryDelay, ReadsTheUnitAfterTheFirstAfter) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> delay;
  };
  const Case cases[] = {
      {"Please retry after 7s.", 7s},          {"Retry After 30s", 30s},     {"after 1.5s", 1s},
      {"after 500ms", 500ms},                  {"after 2m", 2min},           {"after 12", 12s},
      {"after 3 minutes", 3min},               {"no hint here", std::nullopt}, {"after after 5s", std::nullopt},
      {"after 4s and again after 9s", 4s},     {"after s", std::nullopt},
      {"after 99999999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(go::parse_retry_delay(c.text), c.delay);
  }
}

TEST(GeminiStreamLines, TheResponseEnvelopeIsUnwrapped) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(data: {"response": {"candidates": [], "b": 1}, "traceId": "t"})", R"(data: {"candidates":[],"b":1})"},
      {R"(data: {"other": 1})", R"(data: {"other":1})"},
      {R"(data: {"response": "text"})", R"(data: {"response":"text"})"},
      {"data: [DONE]", "data: [DONE]"},
      {": keep-alive", ": keep-alive"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(go::unwrap_response_line(c.in), c.out);
  }
  const Json envelope = go::wrap_code_assist_request("Gemini-2.5-Pro", "proj", {{"contents", Json::array()}});
  EXPECT_EQ(envelope.dump(), R"({"model":"Gemini-2.5-Pro","project":"proj","request":{"contents":[]}})");
}

TEST(GeminiOnboarding, TheTierFollowsTheAnswersLists) {
  struct Case {
    const char* answer;
    const char* tier;
  };
  const Case cases[] = {
      {R"({"onboardTiers":[{"id":"a"}],"allowedTiers":[{"id":"b","isDefault":true}]})", "a"},
      {R"({"allowedTiers":[{"id":"b"},{"id":"c","isDefault":true}]})", "c"},
      {R"({"allowedTiers":[{"id":"b"},{"id":"c"}]})", "b"},
      {R"({"onboardTiers":[],"allowedTiers":[]})", "free-tier"},
      {R"({})", "free-tier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(go::onboarding_tier(Json::parse(c.answer)), c.tier);
  }
}

TEST(GeminiOnboarding, FindsOrCreatesTheProject) {
  SettingsRoot root;
  const go::OnboardingPolicy quick{.pause = 1ms, .max_polls = 3};
  {
    GoogleFake google;
    auto project = go::setup_code_assist("at", quick, {});
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(*project, "proj-1");
    auto loads = google.to("/v1internal:loadCodeAssist");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].body, R"({"metadata":{"ideType":"IDE_UNSPECIFIED","platform":"PLATFORM_UNSPECIFIED","pluginType":"GEMINI"}})");
    EXPECT_EQ(loads[0].header("Authorization"), "Bearer at");
  }
  {
    GoogleFake google;
    google.load_answer = {{"cloudaicompanionProject", ""}, {"currentTier", {{"id", "standard-tier"}}}};
    auto refused = go::setup_code_assist("at", quick, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Your Google account is set up for Gemini but no project"));
    EXPECT_TRUE(google.to("/v1internal:onboardUser").empty());
  }
  {
    GoogleFake google;
    google.load_answer = {{"allowedTiers", {{{"id", "free-tier"}, {"isDefault", true}}}}};
    google.onboard_answer = {{"name", "operations/op-1"}, {"done", false}};
    google.polls = {{{"done", false}}, {{"done", true}, {"response", {{"cloudaicompanionProject", {{"id", "proj-op"}}}}}}};
    auto project = go::setup_code_assist("at", quick, {});
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(*project, "proj-op");
    EXPECT_EQ(google.polled.load(), 2);
    EXPECT_EQ(google.to("/v1internal:onboardUser").at(0).json.value("tierId", ""), "free-tier");
  }
  struct Failure {
    Json onboard;
    std::vector<Json> polls;
    const char* message;
  };
  const Failure failures[] = {
      {{{"done", false}}, {}, "Onboarding failed: no operation name or project ID returned"},
      {{{"name", "operations/op-2"}}, {{{"done", false}}}, "Onboarding timed out after 60 seconds"},
      {{{"name", "operations/op-3"}}, {{{"done", true}}}, "Onboarding completed but no project ID returned"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    GoogleFake google;
    google.load_answer = Json::object();
    google.onboard_answer = f.onboard;
    google.polls = f.polls;
    auto failed = go::setup_code_assist("at", quick, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), f.message);
  }
  GoogleFake google;
  google.load_answer = {{"cloudaicompanionProject", 5}};
  EXPECT_FALSE(go::setup_code_assist("at", quick, {})) << "a value of the wrong type makes the answer unreadable";
}

TEST(GeminiCodeAssist, ARefusedMethodNamesItsStatus) {
  SettingsRoot root;
  GoogleFake google;
  auto failed = code_assist::code_assist_request("at", "noSuchMethod", Json::object(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(Code Assist noSuchMethod failed (404 Not Found): {"error":"no route"})");
  EXPECT_EQ(code_assist::status_text(599), "599 <unknown status code>");
  ScopedEnv plain{"CODE_ASSIST_HOST", "http://cloudcode.example.com"};
  EXPECT_EQ(code_assist::base_url().error().message(), "CODE_ASSIST_HOST must use HTTPS unless it targets loopback");
}

TEST(GeminiSignIn, ABrowserLoginExchangesTheCodeWithItsVerifierAndStoresTheProject) {
  SettingsRoot root;
  GoogleFake google;
  Browser browser;
  auto signed_in = provider()->configure_oauth({});
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  ASSERT_EQ(browser.opened.size(), 1u);
  const std::string& url = browser.opened[0];
  ASSERT_TRUE(url.starts_with("https://accounts.example.com/o/oauth2/v2/auth?")) << url;
  const auto query = net::parse_form_query(url.substr(url.find('?') + 1));
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                            "code_challenge_method", "state", "access_type", "prompt"}));
  EXPECT_EQ(value_of(query, "client_id"), "client-g");
  EXPECT_EQ(value_of(query, "scope"),
            "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email");
  EXPECT_TRUE(value_of(query, "redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(value_of(query, "state").size(), 32u);

  auto exchanges = google.to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto form = net::parse_form_query(exchanges[0].body);
  EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
  EXPECT_EQ(value_of(form, "code"), "auth-code");
  EXPECT_EQ(value_of(form, "redirect_uri"), value_of(query, "redirect_uri"));
  EXPECT_EQ(value_of(form, "client_secret"), "secret-g");
  EXPECT_EQ(value_of(form, "code_verifier").size(), 43u);
  EXPECT_EQ(net::pkce_code_challenge(value_of(form, "code_verifier")), value_of(query, "code_challenge"));

  auto stored = go::TokenCache().load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project_id, "proj-1");
  EXPECT_EQ(stored->token.access_token, "at-new");
  EXPECT_EQ(stored->token.refresh_token, "rt-new");
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(GeminiSignIn, RefusalsBeforeAndAfterTheBrowser) {
  SettingsRoot root;
  {
    GoogleFake google;
    Browser browser;
    ScopedEnv no_secret{"GEMINI_OAUTH_CLIENT_SECRET", nullptr};
    auto refused = provider()->configure_oauth({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "OAuth flow failed: Gemini sign-in needs GEMINI_OAUTH_CLIENT_SECRET");
    EXPECT_TRUE(browser.opened.empty());
  }
  {
    GoogleFake google;
    Browser browser;
    ScopedEnv no_id{"GEMINI_OAUTH_CLIENT_ID", ""};
    auto refused = provider()->configure_oauth({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "OAuth flow failed: Gemini sign-in is not set up in this build: set GEMINI_OAUTH_CLIENT_ID");
    EXPECT_TRUE(browser.opened.empty());
  }
  {
    GoogleFake google;
    Browser browser;
    browser.forged_state = "not-the-state";
    auto refused = provider()->configure_oauth({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "OAuth flow failed: OAuth callback error: Invalid state - potential CSRF attack");
    EXPECT_TRUE(google.to("/token").empty());
  }
  GoogleFake google;
  Browser browser;
  google.exchange_answer = {{"access_token", "at-new"}};
  auto refused = provider()->configure_oauth({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "OAuth flow failed: No refresh token received - ensure 'access_type=offline' and 'prompt=consent' are set");
  EXPECT_FALSE(fs::exists(token_path()));
}

TEST(GeminiSignIn, ASecondSignInWhileOneWaitsForTheBrowserFailsAtOnce) {
  SettingsRoot root;
  GoogleFake google;
  std::optional<std::string> second;
  platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
    // The user has not come back yet: another sign-in starts meanwhile.
    std::thread([&] {
      auto other = provider()->configure_oauth({});
      second = other ? "signed in" : other.error().text();
    }).join();
    const auto query = net::parse_form_query(url.substr(url.find('?') + 1));
    net::HttpRequest callback;
    callback.url = value_of(query, "redirect_uri") + "?" +
                   net::form_query({{"code", "auth-code"}, {"state", value_of(query, "state")}});
    (void)net::HttpClient().send(callback);
    return {};
  });
  auto first = provider()->configure_oauth({});
  platform::set_browser_opener({});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(second, "OAuth flow failed: Another OAuth flow is already in progress; please try again later");
  EXPECT_TRUE(go::has_cached_token());
}

TEST(GeminiRefresh, OutcomesPerAnswer) {
  SettingsRoot root;
  const go::GeminiOAuthTokenProvider tokens;
  {
    // 61 s left: used as it is.
    GoogleFake google;
    write_setup(valid_setup(61s));
    EXPECT_EQ(tokens.get_valid_setup(false, {}).value_or(SetupData{}).token.access_token, "at-1");
    EXPECT_TRUE(google.to("/token").empty());
  }
  {
    GoogleFake google;
    write_setup(valid_setup(60s));
    auto renewed = tokens.get_valid_setup(false, {});
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(renewed->token.access_token, "at-refreshed");
    EXPECT_EQ(renewed->token.refresh_token, "rt-1") << "no refresh token in the answer keeps the old one";
    EXPECT_EQ(renewed->project_id, "proj-1");
    EXPECT_EQ(go::TokenCache().load().value_or(SetupData{}), *renewed);
    const auto form = net::parse_form_query(google.to("/token").at(0).body);
    EXPECT_EQ(form, (Pairs{{"grant_type", "refresh_token"},
                           {"refresh_token", "rt-1"},
                           {"client_id", "client-g"},
                           {"client_secret", "secret-g"}}));
  }
  {
    GoogleFake google;
    google.refresh_status = 400;
    google.refresh_answer = {{"error", "invalid_grant"}};
    write_setup(valid_setup(10s));
    auto signed_out = tokens.get_valid_setup(false, {});
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message(),
              "Authentication error: Gemini is not signed in. Run `nuvex configure` to sign in, then try again.");
    EXPECT_FALSE(fs::exists(token_path())) << "a refused refresh token signs the user out";
  }
  {
    GoogleFake google;
    google.refresh_status = 503;
    write_setup(valid_setup(30s));
    EXPECT_EQ(tokens.get_valid_setup(false, {}).value_or(SetupData{}).token.access_token, "at-1")
        << "the current token serves while the vendor is down";
    write_setup(valid_setup(-1s));
    auto down = tokens.get_valid_setup(false, {});
    ASSERT_FALSE(down);
    const auto* carried = down.error().find<ProviderError>();
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->kind(), ProviderError::Kind::ServerError);
    EXPECT_TRUE(fs::exists(token_path()));
  }
}

struct GeminiTurn : ::testing::Test {
  SettingsRoot root;
  GoogleFake google;
  Browser browser;
  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  provider_types::ProviderResult<provider_types::MessageStream> turn() {
    return session_context::with_session_id("sess-g", [&] {
      return provider()->stream(provider_types::ModelConfig("gemini-2.5-flash"), "sys",
                                {conversation::Message::user().with_text("hi")}, {}, {});
    });
  }
};

TEST_F(GeminiTurn, PostsTheEnvelopeAndUnwrapsTheReply) {
  write_setup(valid_setup());
  google.stream_body = fakes::code_assist_events(fakes::gemini_text_chunk("hello ") + fakes::gemini_text_chunk("there") +
                                                 fakes::gemini_end());
  auto streamed = turn();
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(drain(std::move(*streamed)), "hello there");
  auto posts = google.to("/v1internal:streamGenerateContent");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v1internal:streamGenerateContent?alt=sse");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(posts[0].header("agent-session-id"), "sess-g");
  std::vector<std::string> members;
  for (const auto& [k, v] : posts[0].json.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "project", "request"}));
  EXPECT_EQ(posts[0].json["project"], "proj-1");
  EXPECT_TRUE(posts[0].json["request"].contains("contents"));
}

TEST_F(GeminiTurn, WithoutALoginAModelCallOpensNoBrowserOutsideATerminalTurn) {
  auto streamed = turn();
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(streamed.error().text(), "Gemini is not signed in. Run `nuvex configure` to sign in, then try again.");
  EXPECT_TRUE(browser.opened.empty());

  // A watched terminal turn may sign in.
  google.stream_body = fakes::code_assist_events(fakes::gemini_text_reply("signed in"));
  const base::TaskLocal<bool>::Scope watched(INTERACTIVE_LOGIN, true);
  auto signed_in = turn();
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(drain(std::move(*signed_in)), "signed in");
}

TEST_F(GeminiTurn, RefusalsMapToTheirKinds) {
  write_setup(valid_setup());
  struct Case {
    int status;
    const char* body;
    ProviderError::Kind kind;
    std::size_t attempts;
    const char* text;
  };
  // A refusal is final: a revoked token is not sent again.
  const Case cases[] = {
      {401, "denied", ProviderError::Kind::RequestFailed, 1, "Code Assist API error (401 Unauthorized): denied"},
      {403, "no access", ProviderError::Kind::RequestFailed, 1, "Code Assist API error (403 Forbidden): no access"},
      {404, "no model", ProviderError::Kind::RequestFailed, 1, "Code Assist API error (404 Not Found): no model"},
      {503, "down", ProviderError::Kind::ServerError, 4, "Code Assist API error (503 Service Unavailable): down"},
      {429, "quota; retry after 7201s", ProviderError::Kind::RateLimitExceeded, 1, "quota; retry after 7201s"},
      {429, "quota; retry after 1s", ProviderError::Kind::RateLimitExceeded, 4, "quota; retry after 1s"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    google.stream_status = c.status;
    google.stream_body = c.body;
    auto refused = turn();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().text(), c.text);
    const std::size_t now = google.to("/v1internal:streamGenerateContent").size();
    EXPECT_EQ(now - before, c.attempts);
    before = now;
  }
}

TEST_F(GeminiTurn, AQuotaDelayPastAMinuteIsWaitedAsAsked) {
  write_setup(valid_setup());
  const ScopedEnv waits{"NUVEX_PROVIDER_SKIP_BACKOFF", nullptr};
  google.first_refusal.emplace(429, "quota; retry after 61s");
  google.stream_body = fakes::code_assist_events(fakes::gemini_text_reply("after the wait"));
  const auto started = std::chrono::steady_clock::now();
  auto streamed = turn();
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(61));
  EXPECT_EQ(drain(std::move(*streamed)), "after the wait");
  EXPECT_EQ(google.to("/v1internal:streamGenerateContent").size(), 2u);
}

TEST(GeminiProvider, ListsItsModelsAndSignsOutWithoutALogin) {
  SettingsRoot root;
  auto models = provider()->fetch_supported_models({});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 7u);
  EXPECT_EQ(models->front(), "gemini-3-pro-preview");
  EXPECT_TRUE(GeminiOAuthProvider::cleanup());
  write_setup(valid_setup());
  EXPECT_TRUE(go::has_cached_token());
  EXPECT_TRUE(GeminiOAuthProvider::cleanup());
  EXPECT_FALSE(go::has_cached_token());
}

}  // namespace
}  // namespace nuvex::providers
