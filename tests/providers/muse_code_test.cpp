#include "providers/muse_code.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/free_port.hpp"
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
using muse_code_def::MuseToken;
using provider_types::ProviderError;
using testing::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace md = muse_code_def;
using Clock = std::chrono::system_clock;

fs::path token_path() { return config_file("muse_code/token.json"); }

void write_token(const MuseToken& token) {
  fs::create_directories(token_path().parent_path());
  ASSERT_TRUE(base::write_file_atomically(token_path(), md::to_file_text(token), base::FileMode::OwnerOnly));
}

std::optional<MuseToken> stored() { return md::TokenCache().load(); }

std::string drain(provider_types::MessageStream stream) {
  std::string text;
  while (auto item = stream.next()) {
    if (!*item) return text + "|error: " + item->error().display();
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

// The Muse Code API on a loopback port: the key mint answers as the test
// sets it, "/v1/messages" streams a reply and "/v1/models" does not exist.
struct MuseApi {
  std::atomic<int> mint_status{200};
  std::string mint_body = R"({"api_key":"minted-key"})";
  RecordingServer server{[this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    if (req.path == "/muse-code/key") {
      res.status = mint_status.load();
      res.set_content(mint_body, "application/json");
    } else if (req.path == "/v1/messages") {
      res.set_content(fakes::anthropic_text_reply("hello from muse"), "text/event-stream");
    } else {
      res.status = 404;
      res.set_content(R"({"error":{"type":"not_found_error","message":"no such route"}})", "application/json");
    }
  }};
  ScopedEnv host{"MUSE_CODE_HOST", (server.origin() + "//").c_str()};
  ScopedEnv client_id{"MUSE_CODE_CLIENT_ID", "1234567890123456"};
  // No muse tool credential unless a test writes one.
  ScopedEnv tool_file{"MUSE_AUTH_PATH", (SettingsRoot::path() / "muse-auth.json").c_str()};

  std::vector<fakes::SeenRequest> to(std::string_view path) {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : server.seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  std::shared_ptr<MuseCodeProvider> provider() {
    auto made = MuseCodeProviderDef::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return std::static_pointer_cast<MuseCodeProvider>(*made);
  }
  provider_types::ProviderResult<MuseToken> valid() { return provider()->auth().get_valid_token({}); }
};

TEST(MuseTokenFile, WritesTheFourMembersInOrderAndTakesMissingTextsAsEmpty) {
  const auto at = Clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
  EXPECT_EQ(md::to_file_text({"s", "", "k", at}),
            R"({"access_token":"s","refresh_token":"","api_key":"k","expires_at":"2026-03-04T00:00:00Z"})");
  auto read = md::from_file_text(R"({"access_token":"s","expires_at":"2026-03-04T00:00:00Z","other":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (MuseToken{"s", "", "", at}));
  for (const char* bad : {R"({"expires_at":"2026-03-04T00:00:00Z"})", R"({"access_token":"s"})",
                          R"({"access_token":"s","api_key":5,"expires_at":"2026-03-04T00:00:00Z"})", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(md::from_file_text(bad));
  }
}

TEST(MuseRenewal, AKeyIsMintedAgainAtThreeHundredSecondsLeftAndNotBefore) {
  SettingsRoot root;
  MuseApi api;
  write_token({"session", "", "old-key", Clock::now() + 360s});
  auto kept = api.valid();
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->api_key, "old-key");
  EXPECT_TRUE(api.to("/muse-code/key").empty());

  write_token({"session", "", "old-key", Clock::now() + 300s});
  const auto before = Clock::now();
  auto renewed = api.valid();
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(renewed->api_key, "minted-key");
  auto mints = api.to("/muse-code/key");
  ASSERT_EQ(mints.size(), 1u) << "trailing slashes of the host are dropped";
  EXPECT_EQ(mints[0].method, "POST");
  EXPECT_EQ(mints[0].body, "{}");
  EXPECT_EQ(mints[0].header("Authorization"), "Bearer session");
  EXPECT_EQ(mints[0].header("x-api-version"), "1.0.0");
  EXPECT_EQ(mints[0].header("User-Agent"), "nuvex-muse-code");
  auto file = stored();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->api_key, "minted-key");
  EXPECT_GE(file->expires_at, before + 86400s - 1s);
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(MuseRenewal, AKeyWithoutASessionTokenServesUntilItsExpiryThenSignsOut) {
  SettingsRoot root;
  MuseApi api;
  write_token({"", "", "tool-key", Clock::now() + 10s});
  EXPECT_EQ(api.valid().value_or(MuseToken{}).api_key, "tool-key");
  write_token({"", "", "tool-key", Clock::now() - 1s});
  auto expired = api.valid();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "Authentication error: Meta session expired. Sign in to Muse Code again.");
  EXPECT_FALSE(fs::exists(token_path()));
  EXPECT_TRUE(api.to("/muse-code/key").empty());
}

TEST(MuseRenewal, OnlyARefusedSessionRemovesTheFile) {
  SettingsRoot root;
  struct Case {
    int status;
    ProviderError::Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {401, ProviderError::Kind::Authentication, true},
      {403, ProviderError::Kind::Authentication, true},
      {429, ProviderError::Kind::RateLimitExceeded, false},
      {503, ProviderError::Kind::ServerError, false},
      {400, ProviderError::Kind::RequestFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MuseApi api;
    api.mint_status = c.status;
    api.mint_body = "refused";
    write_token({"session", "", "old-key", Clock::now() - 1s});
    auto result = api.valid();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(fs::exists(token_path()), !c.removed);
    if (c.status == 401) {
      EXPECT_EQ(result.error().text(), "Meta session expired (401). Sign in to Muse Code again. refused");
    }
    if (c.status == 503) {
      EXPECT_EQ(result.error().text(), "key mint failed (503): refused");
    }
  }
}

TEST(MuseRenewal, ARenewalThatCannotReachTheVendorKeepsTheFileAndTheKeyStillValid) {
  SettingsRoot root;
  ScopedEnv host{"MUSE_CODE_HOST", ("http://127.0.0.1:" + std::to_string(fakes::free_port())).c_str()};
  ScopedEnv tool_file{"MUSE_AUTH_PATH", (SettingsRoot::path() / "muse-auth.json").c_str()};
  auto made = MuseCodeProviderDef::from_env({}, std::nullopt);
  ASSERT_TRUE(made);
  const auto& auth = std::static_pointer_cast<MuseCodeProvider>(*made)->auth();

  write_token({"session", "", "old-key", Clock::now() + 100s});
  auto still = auth.get_valid_token({});
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(still->api_key, "old-key");

  write_token({"session", "", "old-key", Clock::now() - 1s});
  auto failed = auth.get_valid_token({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_TRUE(fs::exists(token_path()));
}

TEST(MuseRenewal, AMintAnswerWithoutAKeyFailsTheRenewal) {
  SettingsRoot root;
  MuseApi api;
  api.mint_body = R"({"api_key":""})";
  write_token({"session", "", "", Clock::now() + 1h});
  auto result = api.valid();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Authentication error: Failed to renew Muse API key: mint response missing api_key");
}

TEST(MuseToolCredential, IsReadFromTheKeychainOrTheToolsFile) {
  SettingsRoot root;
  MuseApi api;
  const fs::path tool = SettingsRoot::path() / "muse-auth.json";
  ASSERT_TRUE(base::write_file_atomically(
      tool, R"({"providers":{"meta":{"mechanism":"oauth","api_key":"file-key","expires_at":4102444800.9}}})",
      base::FileMode::OwnerOnly));
  auto from_file = md::muse_cli_token();
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->api_key, "file-key");
  EXPECT_EQ(from_file->expires_at, Clock::time_point(std::chrono::seconds(4102444800)));
  root.keyring().items[{"com.meta.muse", "meta"}] = R"({"api_key":"chain-key"})";
  EXPECT_EQ(md::muse_cli_token().value_or(MuseToken{}).api_key, "file-key") << "MUSE_AUTH_PATH set: no keychain";
  {
    ScopedEnv unset{"MUSE_AUTH_PATH", nullptr};
    EXPECT_EQ(md::muse_cli_token().value_or(MuseToken{}).api_key, "chain-key");
    root.keyring().items[{"com.meta.muse", "meta"}] = R"({"api_key":"","access_token":"s"})";
    EXPECT_FALSE(md::muse_cli_token()) << "a keychain item without a key is passed over for the file";
  }
  {
    // Empty: the default place under XDG_CONFIG_HOME, and still no keychain.
    ScopedEnv empty{"MUSE_AUTH_PATH", ""};
    ScopedEnv xdg{"XDG_CONFIG_HOME", (SettingsRoot::path() / "xdg").c_str()};
    fs::create_directories(SettingsRoot::path() / "xdg/muse");
    ASSERT_TRUE(base::write_file_atomically(SettingsRoot::path() / "xdg/muse/auth.json",
                                            R"({"providers":{"meta":{"mechanism":"oauth","access_token":"s"}}})",
                                            base::FileMode::OwnerOnly));
    auto session_only = md::muse_cli_token();
    ASSERT_TRUE(session_only);
    EXPECT_EQ(session_only->access_token, "s");
    EXPECT_GT(session_only->expires_at, Clock::now() + 86000s);
  }
}

TEST(MuseToolCredential, ASessionOnlyCredentialIsMintedForAndStoredWithTheToolsExpiry) {
  SettingsRoot root;
  MuseApi api;
  const fs::path tool = SettingsRoot::path() / "muse-auth.json";
  const std::string tool_text = R"({"providers":{"meta":{"mechanism":"oauth","access_token":"s","expires_at":4102444800}}})";
  ASSERT_TRUE(base::write_file_atomically(tool, tool_text, base::FileMode::OwnerOnly));
  auto token = api.valid();
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(token->api_key, "minted-key");
  auto own = stored();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (MuseToken{"s", "", "minted-key", Clock::time_point(std::chrono::seconds(4102444800))}));
  EXPECT_EQ(base::read_file(tool).value_or(""), tool_text);

  // An expired tool credential with a key counts as none.
  fs::remove(token_path());
  ASSERT_TRUE(base::write_file_atomically(
      tool, R"({"providers":{"meta":{"mechanism":"oauth","api_key":"k","expires_at":1000}}})", base::FileMode::OwnerOnly));
  auto none = api.valid();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ProviderError::Kind::NotConfigured);
}

TEST(MuseProvider, ATurnChecksTheKeyThenPostsMessagesWithTheMintedBearer) {
  SettingsRoot root;
  MuseApi api;
  write_token({"session", "", "old-key", Clock::now() + 200s});
  auto provider = api.provider();
  EXPECT_EQ(provider->get_name(), "muse_code");
  auto streamed = session_context::with_session_id(
      "sess-3", [&] { return provider->stream(provider_types::ModelConfig("muse-spark-1.3"), "sys",
                                              {conversation::Message::user().with_text("hi")}, {}, {}); });
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(drain(std::move(*streamed)), "hello from muse");
  EXPECT_EQ(api.to("/muse-code/key").size(), 1u) << "minted once; the header reads the renewed file";
  auto posts = api.to("/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer minted-key");
  EXPECT_EQ(posts[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(posts[0].header("agent-session-id"), "sess-3");
  EXPECT_EQ(posts[0].header("x-api-key"), "<absent>");

  auto models = provider->fetch_supported_models({});
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, (std::vector<std::string>{"muse-spark-1.3", "muse-spark-1.2", "muse-spark-1.1",
                                                "muse-spark-1.2-contributor", "muse-spark-1.3-contributor"}));
}

TEST(MuseProvider, WithoutACredentialNothingIsSent) {
  SettingsRoot root;
  MuseApi api;
  auto provider = api.provider();
  auto streamed = provider->stream(provider_types::ModelConfig("muse-spark-1.3"), "", {}, {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::NotConfigured);
  EXPECT_TRUE(api.server.seen().empty());
}

struct MuseSignIn {
  fakes::DeviceCodeServer auth{[] {
    fakes::DeviceCodeScript script;
    script.device_path = "/oidc/device/authorization/";
    script.token_path = "/oidc/device/token/";
    script.polls = {fakes::PollAnswer::Token};
    script.token = {{"access_token", "meta-session"}, {"refresh_token", "dropped"}, {"expires_in", 60}};
    return script;
  }()};
  ScopedEnv auth_host{"MUSE_CODE_AUTH_HOST", (auth.origin() + "/").c_str()};
};

TEST(MuseSignIn, ADeviceLoginMintsTheFirstKeyAndSavesIt) {
  SettingsRoot root;
  MuseApi api;
  MuseSignIn sign_in;
  std::vector<std::string> codes;
  auto provider = api.provider();
  auto done = oauth_device_flow::with_device_code_announce(
      [&](const std::string& code, const std::string&, std::uint64_t) { codes.push_back(code); },
      [&] { return provider->configure_oauth({}); });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(codes.size(), 1u);
  auto own = stored();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->access_token, "meta-session");
  EXPECT_EQ(own->refresh_token, "");
  EXPECT_EQ(own->api_key, "minted-key");
  auto device = sign_in.auth.device_requests();
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(net::parse_form_query(device[0].body),
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "1234567890123456"}}));
  EXPECT_EQ(device[0].header("User-Agent"), "nuvex-muse-code");
  EXPECT_EQ(api.to("/muse-code/key").at(0).header("Authorization"), "Bearer meta-session");
}

TEST(MuseSignIn, ASignOutDuringTheLoginWinsAndAFailedLoginKeepsTheOldFile) {
  SettingsRoot root;
  MuseApi api;
  MuseSignIn sign_in;
  auto provider = api.provider();
  write_token({"old-session", "", "old-key", Clock::now() + 1h});
  auto removed = oauth_device_flow::with_device_code_announce(
      [&](const std::string&, const std::string&, std::uint64_t) { ASSERT_TRUE(MuseCodeProvider::cleanup()); },
      [&] { return provider->configure_oauth({}); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "Muse Code credential was removed during authentication");
  EXPECT_FALSE(fs::exists(token_path()));

  write_token({"old-session", "", "old-key", Clock::now() + 1h});
  api.mint_status = 500;
  auto failed = oauth_device_flow::with_device_code_announce([](const std::string&, const std::string&, std::uint64_t) {},
                                                              [&] { return provider->configure_oauth({}); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("OAuth flow failed: ")) << failed.error().text();
  EXPECT_EQ(stored().value_or(MuseToken{}).api_key, "old-key");
}

TEST(MuseSignIn, AnEmptyClientIdRefusesTheSignIn) {
  SettingsRoot root;
  MuseApi api;
  MuseSignIn sign_in;
  ScopedEnv none{"MUSE_CODE_CLIENT_ID", ""};
  auto refused = api.provider()->configure_oauth({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "OAuth flow failed: Meta Muse Code sign-in is not set up in this build: set MUSE_CODE_CLIENT_ID");
  EXPECT_TRUE(sign_in.auth.device_requests().empty());
}

}  // namespace
}  // namespace nuvex::providers
