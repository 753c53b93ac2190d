#include "providers/kimi_code.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/time.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "net/form_query.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using fakes::RecordingServer;
using fakes::SettingsRoot;
using kimicode::KimiToken;
using provider_types::ProviderError;
using testing::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

fs::path token_path() { return config_file("kimicode/token.json"); }

void write_token(const KimiToken& token) {
  fs::create_directories(token_path().parent_path());
  ASSERT_TRUE(base::write_file_atomically(token_path(), kimicode::to_file_text(token), base::FileMode::OwnerOnly));
}

KimiToken read_token() {
  auto text = base::read_file(token_path());
  EXPECT_TRUE(text);
  auto token = kimicode::from_file_text(text ? *text : "");
  EXPECT_TRUE(token) << (token ? "" : token.error().message());
  return token ? *token : KimiToken{};
}

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return text + "|error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

provider_types::ModelConfig model() { return provider_types::ModelConfig("kimi-for-coding"); }
std::vector<conversation::Message> hello() { return {conversation::Message::user().with_text("hi")}; }

// The vendor's token endpoint and API on one loopback port: the refresh
// answers as the test sets it, "/coding/v1/messages" streams a reply, and
// "/coding/v1/models" lists what the test sets.
struct KimiVendor {
  std::atomic<int> refresh_status{200};
  Json refresh_answer = {{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}};
  std::atomic<int> messages_status{200};
  std::string models_body = R"({"data":[{"id":"k3"},{"id":"kimi-for-coding"},{"id":"k3"}]})";
  RecordingServer server{[this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    if (req.path == "/api/oauth/token") {
      res.status = refresh_status.load();
      res.set_content(refresh_answer.dump(), "application/json");
    } else if (req.path == "/coding/v1/messages") {
      res.status = messages_status.load();
      if (res.status == 200)
        res.set_content(fakes::anthropic_text_reply("hello from kimi"), "text/event-stream");
      else
        res.set_content(R"({"error":{"message":"nope"}})", "application/json");
    } else if (req.path == "/coding/v1/models") {
      res.set_content(models_body, "application/json");
    } else {
      res.status = 404;
    }
  }};
  ScopedEnv auth_host{"KIMI_CODE_AUTH_HOST", server.origin().c_str()};
  ScopedEnv api_base{"KIMI_CODE_API_BASE", (server.origin() + "/coding").c_str()};
  ScopedEnv client_id{"KIMI_CODE_CLIENT_ID", "kimi-client"};

  std::vector<fakes::SeenRequest> to(std::string_view path) {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : server.seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  std::shared_ptr<KimiCodeProvider> provider() {
    auto made = KimiCodeProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return std::static_pointer_cast<KimiCodeProvider>(*made);
  }
};

TEST(KimiTokenFile, WritesCompactMembersInOrderAndReadsOnlyCompleteRecords) {
  const auto at = Clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s);
  EXPECT_EQ(kimicode::to_file_text({"a", "", at}),
            R"({"access_token":"a","refresh_token":"","expires_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(kimicode::to_file_text({"a", "r", at + 120ms}),
            R"({"access_token":"a","refresh_token":"r","expires_at":"2026-01-02T03:04:05.120Z"})");
  auto read = kimicode::from_file_text(R"({"expires_at":"2026-01-02T03:04:05Z","refresh_token":"r","access_token":"a","x":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (KimiToken{"a", "r", at}));
  for (const char* bad : {R"({"access_token":"a","refresh_token":"r"})", R"({"access_token":"a","expires_at":"2026-01-02T03:04:05Z"})",
                          R"({"access_token":1,"refresh_token":"r","expires_at":"2026-01-02T03:04:05Z"})",
                          R"({"access_token":"a","refresh_token":"r","expires_at":"soon"})", "[]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kimicode::from_file_text(bad));
  }
}

TEST(KimiTokenFile, SignedInMeansAReadableRecordWhateverItsExpiry) {
  SettingsRoot root;
  EXPECT_FALSE(kimicode::has_configured_token());
  write_token({"a", "r", Clock::now() - 24h});
  EXPECT_TRUE(kimicode::has_configured_token());
  ASSERT_TRUE(base::write_file_atomically(token_path(), R"({"access_token":"a","refresh_token":"r"})",
                                          base::FileMode::OwnerOnly));
  EXPECT_FALSE(kimicode::has_configured_token());
  EXPECT_FALSE(kimicode::TokenCache().load());
  EXPECT_TRUE(fs::exists(token_path())) << "a corrupt file is left for the next login to replace";
  EXPECT_TRUE(KimiCodeProvider::cleanup());
  EXPECT_FALSE(fs::exists(token_path()));
  EXPECT_TRUE(KimiCodeProvider::cleanup()) << "no file is success";
}

TEST(KimiTokenFile, SaveReplacesTheFileWholeAsOwnerOnly) {
  SettingsRoot root;
  fs::create_directories(token_path().parent_path());
  // An existing world-readable file must not keep its bits, even for a moment.
  ASSERT_TRUE(base::write_file_atomically(token_path(), "old", base::FileMode::UmaskDefault));
  ASSERT_TRUE(kimicode::TokenCache().save({"a", "r", Clock::now()}));
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& entry : fs::directory_iterator(token_path().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST(KimiRefreshMargin, RenewsAtThreeHundredSecondsOrLess) {
  const auto now = Clock::now();
  struct Case {
    Clock::duration left;
    bool renew;
  };
  for (const auto& c : {Case{300s, true}, Case{300s + 1ns, false}, Case{-5s, true}, Case{0s, true}, Case{1h, false}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.left).count());
    EXPECT_EQ(kimicode::needs_refresh(now + c.left, now), c.renew);
  }
}

TEST(KimiRefreshError, RefusalsSignOutOnlyForInvalidGrant) {
  using oauth_device_flow::DeviceFlowTokenRefreshError;
  auto refused = [](int status, std::optional<std::string> code) {
    DeviceFlowTokenRefreshError e{.status = status, .error = std::move(code), .body = "b"};
    return base::Error::of(e, e.message());
  };
  struct Case {
    base::Error error;
    ProviderError::Kind kind;
  };
  const Case cases[] = {
      {refused(400, "invalid_grant"), ProviderError::Kind::Authentication},
      {refused(401, "invalid_client"), ProviderError::Kind::RequestFailed},
      {refused(429, std::nullopt), ProviderError::Kind::RateLimitExceeded},
      {refused(503, std::nullopt), ProviderError::Kind::ServerError},
      {base::Error::of(net::HttpError{.kind = net::HttpError::Kind::Request,
                                      .timeout = false,
                                      .connect = true,
                                      .status = std::nullopt,
                                      .url = std::nullopt,
                                      .silent_for = std::nullopt,
                                      .message = "refused"},
                       "failed to refresh token"),
       ProviderError::Kind::NetworkError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto mapped = kimicode::kimi_refresh_error(c.error);
    EXPECT_EQ(mapped.kind(), c.kind);
    if (c.kind != ProviderError::Kind::NetworkError) {
      EXPECT_EQ(mapped.text(), c.error.message());
    }
  }
}

TEST(KimiDeviceId, KeepsAValidIdAndReplacesAnUnusableOne) {
  SettingsRoot root;
  const fs::path path = kimicode::device_id_path();
  auto made = kimicode::get_or_create_device_id(path);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(*made, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(base::read_file(path).value_or(""), *made) << "written without a line feed";

  ASSERT_TRUE(base::write_file_atomically(path, "my-id\n", base::FileMode::UmaskDefault));
  EXPECT_EQ(kimicode::get_or_create_device_id(path).value_or(""), "my-id");
  EXPECT_EQ(base::read_file(path).value_or(""), "my-id\n") << "a valid file is not rewritten";

  for (const char* unusable : {"", "bad\x01id", "  \n"}) {
    ASSERT_TRUE(base::write_file_atomically(path, unusable, base::FileMode::UmaskDefault));
    auto fresh = kimicode::get_or_create_device_id(path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_EQ(base::read_file(path).value_or(""), *fresh);
  }
  auto headers = kimicode::kimi_headers("dev-1");
  EXPECT_EQ(headers, (net::Headers{{"X-Msh-Platform", "kimi_cli"}, {"X-Msh-Version", "0.1.0"}, {"X-Msh-Device-Id", "dev-1"}}));
  EXPECT_EQ(kimicode::kimi_headers("a\nb").size(), 2u);
}

TEST(KimiRefresh, AnExpiringTokenIsRenewedAndStoredKeepingTheOldRefreshToken) {
  SettingsRoot root;
  KimiVendor vendor;
  vendor.refresh_answer = {{"access_token", "at-2"}};  // no refresh_token, no expires_in
  write_token({"at-1", "rt-1", Clock::now() + 100s});
  auto provider = vendor.provider();
  const auto before = Clock::now();
  auto token = provider->credentials().get_access_token({});
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "at-2");
  auto refreshes = vendor.to("/api/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(net::parse_form_query(refreshes[0].body),
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "kimi-client"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}}));
  EXPECT_EQ(refreshes[0].header("X-Msh-Platform"), "kimi_cli");
  const auto stored = read_token();
  EXPECT_EQ(stored.access_token, "at-2");
  EXPECT_EQ(stored.refresh_token, "rt-1");
  EXPECT_GE(stored.expires_at, before + 3600s - 1s);
  // Fresh now: served from memory without another exchange.
  ASSERT_TRUE(provider->credentials().get_access_token({}));
  EXPECT_EQ(vendor.to("/api/oauth/token").size(), 1u);
}

TEST(KimiRefresh, ARefusedRefreshFailsOnlyOnceTheTokenHasExpired) {
  SettingsRoot root;
  KimiVendor vendor;
  vendor.refresh_status = 400;
  vendor.refresh_answer = {{"error", "invalid_grant"}};

  write_token({"at-1", "rt-1", Clock::now() + 60s});
  EXPECT_EQ(vendor.provider()->credentials().get_access_token({}).value_or("<error>"), "at-1");

  write_token({"at-1", "rt-1", Clock::now() - 1s});
  auto expired = vendor.provider()->credentials().get_access_token({});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ProviderError::Kind::Authentication);
  EXPECT_TRUE(fs::exists(token_path())) << "a refused refresh never deletes the file";
}

TEST(KimiRefresh, AServerErrorOnAnExpiredTokenIsReturnedAndNoDeviceLoginStarts) {
  SettingsRoot root;
  KimiVendor vendor;
  vendor.refresh_status = 503;
  vendor.refresh_answer = {{"error", "unavailable"}};
  write_token({"at-1", "rt-1", Clock::now() - 1s});
  auto provider = vendor.provider();
  auto configured = provider->configure_oauth({});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().kind(), ProviderError::Kind::ServerError);
  EXPECT_TRUE(vendor.to("/api/oauth/device_authorization").empty());
}

TEST(KimiRefresh, ATokenAnotherProcessStoredAfterAFailedRefreshIsUsed) {
  SettingsRoot root;
  KimiVendor vendor;
  vendor.refresh_status = 400;
  vendor.refresh_answer = {{"error", "invalid_grant"}};
  write_token({"at-1", "rt-1", Clock::now() - 1s});
  auto provider = vendor.provider();
  // Both the memory slot and the file hold the old token; then the file moves on.
  ASSERT_FALSE(provider->credentials().get_access_token({}));
  write_token({"at-1", "rt-1", Clock::now() - 1s});
  ASSERT_FALSE(provider->credentials().get_access_token({}));
  write_token({"at-other", "rt-other", Clock::now() + 2h});
  // The slot still has the expired token; its refresh fails and the file is re-read.
  auto token = provider->credentials().get_access_token({});
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "at-other");
}

TEST(KimiProvider, WithoutALoginConstructionSucceedsAndRequestsFailNotConfigured) {
  SettingsRoot root;
  KimiVendor vendor;
  auto provider = vendor.provider();
  EXPECT_EQ(provider->get_name(), "kimi_code");
  auto streamed = provider->stream(model(), "sys", hello(), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::NotConfigured);
  EXPECT_TRUE(vendor.server.seen().empty());
  EXPECT_TRUE(fs::exists(kimicode::device_id_path()));
}

TEST(KimiProvider, ATurnPostsTheMessagesWithTheLoginAndIdentityHeaders) {
  SettingsRoot root;
  KimiVendor vendor;
  write_token({"at-1", "rt-1", Clock::now() + 2h});
  auto provider = vendor.provider();
  auto streamed = session_context::with_session_id("sess-7", [&] { return provider->stream(model(), "sys", hello(), {}, {}); });
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(drain(std::move(*streamed)), "hello from kimi");
  auto posts = vendor.to("/coding/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(post.header("X-Msh-Platform"), "kimi_cli");
  EXPECT_EQ(post.header("X-Msh-Version"), "0.1.0");
  EXPECT_EQ(post.header("X-Msh-Device-Id"), provider->credentials().device_id());
  EXPECT_EQ(post.header("agent-session-id"), "sess-7");
  EXPECT_EQ(post.json.value("stream", false), true);
  EXPECT_EQ(post.json.value("model", ""), "kimi-for-coding");
}

TEST(KimiProvider, AnUnauthorisedTurnIsOneAttempt) {
  SettingsRoot root;
  KimiVendor vendor;
  vendor.messages_status = 401;
  write_token({"at-1", "rt-1", Clock::now() + 2h});
  auto streamed = vendor.provider()->stream(model(), "sys", hello(), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(vendor.to("/coding/v1/messages").size(), 1u);
}

TEST(KimiProvider, ModelListIsSortedWithoutTheSessionHeaderAndRejectsOtherShapes) {
  SettingsRoot root;
  KimiVendor vendor;
  write_token({"at-1", "rt-1", Clock::now() + 2h});
  auto provider = vendor.provider();
  auto models = session_context::with_session_id("sess-7", [&] { return provider->fetch_supported_models({}); });
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, (std::vector<std::string>{"k3", "k3", "kimi-for-coding"}));
  auto listed = vendor.to("/coding/v1/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("agent-session-id"), "<absent>");
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer at-1");

  for (const char* body : {R"({"models":[]})", R"({"data":[{"name":"x"}]})", "not json"}) {
    SCOPED_TRACE(body);
    auto bad = kimicode::model_ids(body);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("/v1/models body is not valid JSON: ")) << bad.error().text();
  }
}

TEST(KimiSignIn, ADeviceLoginStoresTheTokenWithAnEmptyRefreshToken) {
  SettingsRoot root;
  fakes::DeviceCodeScript script;
  script.device_path = "/api/oauth/device_authorization";
  script.token_path = "/api/oauth/token";
  script.polls = {fakes::PollAnswer::Token};
  script.token = {{"access_token", "device-at"}, {"expires_in", 600}};
  fakes::DeviceCodeServer server(script);
  ScopedEnv auth_host{"KIMI_CODE_AUTH_HOST", server.origin().c_str()};
  ScopedEnv client_id{"KIMI_CODE_CLIENT_ID", "kimi-client"};
  std::vector<std::string> announced;
  auto made = KimiCodeProvider::from_env({}, std::nullopt);
  ASSERT_TRUE(made);
  auto signed_in = oauth_device_flow::with_device_code_announce(
      [&](const std::string& code, const std::string&, std::uint64_t) { announced.push_back(code); },
      [&] { return (*made)->configure_oauth({}); });
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(announced, std::vector<std::string>{"WDJB-MJHT"});
  const auto stored = read_token();
  EXPECT_EQ(stored.access_token, "device-at");
  EXPECT_EQ(stored.refresh_token, "");
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto requests = server.device_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(net::parse_form_query(requests[0].body), (std::vector<std::pair<std::string, std::string>>{{"client_id", "kimi-client"}}));
  EXPECT_EQ(requests[0].header("X-Msh-Platform"), "kimi_cli");
  // Signed in now: another sign-in asks nothing.
  ASSERT_TRUE((*made)->configure_oauth({}));
  EXPECT_EQ(server.device_requests().size(), 1u);
}

TEST(KimiSignIn, ARefusedPageIsNamedNotCalledAParseFailure) {
  SettingsRoot root;
  fakes::DeviceCodeScript script;
  script.device_path = "/api/oauth/device_authorization";
  script.token_path = "/api/oauth/token";
  script.device_answer["verification_uri"] = "file:///etc/passwd";
  fakes::DeviceCodeServer server(script);
  ScopedEnv auth_host{"KIMI_CODE_AUTH_HOST", server.origin().c_str()};
  ScopedEnv client_id{"KIMI_CODE_CLIENT_ID", "kimi-client"};
  auto made = KimiCodeProvider::from_env({}, std::nullopt);
  ASSERT_TRUE(made);
  ::testing::internal::CaptureStderr();
  auto signed_in = (*made)->configure_oauth({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().text(),
            R"(OAuth flow failed: verification_uri "file:///etc/passwd" must use HTTPS unless it targets loopback)");
  EXPECT_TRUE(server.polls().empty());
}

TEST(KimiSignIn, AnEmptyClientIdRefusesTheSignInBeforeAnyRequest) {
  SettingsRoot root;
  KimiVendor vendor;
  ScopedEnv no_id{"KIMI_CODE_CLIENT_ID", ""};
  auto signed_in = vendor.provider()->configure_oauth({});
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().text(), "Kimi Code sign-in is not set up in this build: set KIMI_CODE_CLIENT_ID");
  EXPECT_TRUE(vendor.server.seen().empty());
}

TEST(KimiSettings, PlainHttpHostsAreRefusedUnlessLoopback) {
  SettingsRoot root;
  {
    ScopedEnv api{"KIMI_CODE_API_BASE", "http://api.example.com/coding"};
    auto made = KimiCodeProvider::from_env({}, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "KIMI_CODE_API_BASE must use HTTPS unless it targets loopback");
  }
  ScopedEnv auth{"KIMI_CODE_AUTH_HOST", "http://auth.example.com"};
  auto made = KimiCodeProvider::from_env({}, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "KIMI_CODE_AUTH_HOST must use HTTPS unless it targets loopback");
}

}  // namespace
}  // namespace nuvex::providers
