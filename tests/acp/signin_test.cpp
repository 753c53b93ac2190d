#include "acp/methods/signin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/agent.hpp"
#include "acp/custom_methods.hpp"
#include "acp/live_voice.hpp"
#include "base/log.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/huggingface_oauth.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "net/loopback_server.hpp"
#include "platform/browser.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "providers/huggingface_auth.hpp"
#include "providers/oauth_device_flow.hpp"
#include "store/config/config.hpp"

namespace nuvex::jsonrpc {
void PrintTo(const ErrorObject& error, std::ostream* out) { *out << base::to_compact(to_json(error)); }
}  // namespace nuvex::jsonrpc

namespace nuvex::acp {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace hf = providers::huggingface_auth;
namespace device_flow = providers::oauth_device_flow;

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

// An agent object of one connection, with an in-process client that records
// the notifications it gets.
class SignInTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();

    auto storage = session::SessionStorage::create(data_.path());
    ASSERT_TRUE(storage) << storage.error().full_message();
    NuvexAcpAgentParts parts;
    parts.session_storage = *storage;
    parts.session_manager = std::make_shared<session::SessionManager>(*storage);
    parts.provider_inventory = std::make_shared<inventory::ProviderInventoryService>(*storage);
    parts.live_voice = LiveVoiceService::from_config(nullptr);
    agent_ = NuvexAcpAgent::create(std::move(parts));
  }
  void TearDown() override {
    platform::set_browser_opener({});
    (void)client_->finish();
  }

  void initialize(bool custom_notifications) {
    acp_sdk::InitializeRequest init;
    init.client_capabilities.meta = Json{{"nuvex", {{"customNotifications", custom_notifications}}}};
    agent_->on_initialize(init);
  }
  // Every browser address goes to `opened_`, or fails with `failure`.
  void record_browser(std::optional<std::string> failure = std::nullopt) {
    platform::set_browser_opener([this, failure](std::string_view url) -> base::Result<void> {
      opened_.emplace_back(url);
      if (failure) return base::fail(*failure);
      return {};
    });
  }
  AcpResult<protocol_types::ProviderConfigChangeResponse> authenticate(const std::string& provider_id,
                                                                       const base::CancellationToken& token = {}) {
    return dispatch_authenticate_provider_config(agent_->context(), agent_->sessions(), agent_->connection(),
                                                 {provider_id}, connection_, token);
  }
  std::vector<fakes::AcpMessage> device_code_notifications() {
    std::vector<fakes::AcpMessage> out;
    for (auto& n : client_->script().notifications())
      if (n.method == protocol_types::kProviderDeviceCodeMethod) out.push_back(std::move(n));
    return out;
  }

  fakes::TempDir data_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
  std::unique_ptr<fakes::FakeAcpClient> client_;
  acp_sdk::ClientConnection connection_;
  std::vector<std::string> opened_;
};

TEST_F(SignInTest, TheAnnouncerCopiesTheCodeOpensWebAddressesOnlyAndAlwaysTellsTheClient) {
  // A clipboard helper that keeps what it was given.
  fakes::TempDir bin;
  const auto clipboard = bin.path() / "clipboard";
  fakes::write_script(bin.path() / "wl-copy", "cat > '" + clipboard.string() + "'");
  testing::ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");

  struct Case {
    std::string uri;
    std::optional<std::string> browser_failure;
    bool opened;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"https://github.com/login/device", std::nullopt, true, {}},
      {"HTTP://127.0.0.1:9/device", std::nullopt, true, {}},
      {"https://example.test/device", "no desktop session", true, {"Failed to open browser: no desktop session"}},
      {"file:///etc/passwd",
       std::nullopt,
       false,
       {"Failed to open browser: not an http or https address: file:///etc/passwd"}},
      {"javascript:alert(1)",
       std::nullopt,
       false,
       {"Failed to open browser: not an http or https address: javascript:alert(1)"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.uri);
    opened_.clear();
    record_browser(c.browser_failure);
    base::log::Capture capture;
    const std::string code = "CODE-" + std::to_string(i);
    device_flow::with_device_code_announce(make_device_code_announcer("github_copilot", connection_),
                                           [&] { EXPECT_TRUE(device_flow::announce_device_code(code, c.uri, 900)); });
    EXPECT_EQ(fakes::read_file(clipboard), code);
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
    EXPECT_EQ(warnings(capture), c.warnings);
    ASSERT_TRUE(client_->script().wait_for_notifications(i + 1, 20s));
    const auto sent = device_code_notifications();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(
        base::to_compact(sent.back().params),
        base::to_compact(Json{
            {"providerId", "github_copilot"}, {"userCode", code}, {"verificationUri", c.uri}, {"expiresIn", 900}}));
  }
}

TEST_F(SignInTest, AnAnnouncerWithoutAConnectionOrAClipboardStillOpensTheBrowser) {
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  testing::ScopedEnv display("DISPLAY", nullptr);
  record_browser();
  base::log::Capture capture;
  auto announce = make_device_code_announcer("kimi_code", std::nullopt);
  announce("ABCD", "https://example.test/device", 60);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.test/device"}));
  EXPECT_TRUE(warnings(capture).empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(device_code_notifications().empty());
}

TEST_F(SignInTest, ASendFailureIsOnlyAWarning) {
  record_browser();
  base::log::Capture capture;
  auto announce = make_device_code_announcer("github_copilot", acp_sdk::ClientConnection{});  // closed
  announce("ABCD", "https://example.test/device", 60);
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed to send device code notification: ")) << logged[0];
}

TEST_F(SignInTest, RefusalsComeBeforeAnythingIsStartedOrOpened) {
  initialize(true);
  record_browser();
  struct Case {
    std::string provider;
    const char* desktop_only;
    int code;
    std::string data_prefix;
  };
  const std::vector<Case> cases = {
      {"no_such_provider", nullptr, -32602, "Unknown provider: Unknown provider: no_such_provider"},
      {"huggingface", "1", -32602, "Unknown provider: "},
      {"openai", nullptr, -32602, "Provider does not support native authentication: openai"},
      {"github_copilot", nullptr, -32603,
       "Failed to initialize provider: GitHub Copilot host must use HTTPS unless it targets loopback"},
  };
  // A code host in the clear elsewhere would receive the GitHub token.
  testing::ScopedEnv copilot_host("GITHUB_COPILOT_HOST", "http://ghe.example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    testing::ScopedEnv desktop_only("VELMORA_VODEVER_ONLY", c.desktop_only);
    auto answer = authenticate(c.provider);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    ASSERT_TRUE(answer.error().data && answer.error().data->is_string());
    EXPECT_TRUE(answer.error().data->get<std::string>().starts_with(c.data_prefix)) << *answer.error().data;
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(device_code_notifications().empty());
}

TEST_F(SignInTest, GithubCopilotSignsInWithTheCodeSentToTheClientOrSaysWhyNot) {
  initialize(true);
  record_browser();
  testing::ScopedEnv token("GITHUB_COPILOT_TOKEN", nullptr);
  struct Case {
    std::vector<fakes::PollAnswer> polls;
    int expires_in;
    const char* failure;  // empty: signed in
  };
  const std::vector<Case> cases = {
      {{fakes::PollAnswer::Pending, fakes::PollAnswer::Token}, 900, ""},
      {{fakes::PollAnswer::AccessDenied}, 900, "authorization failed: access_denied"},
      {{fakes::PollAnswer::BadGateway}, 900, "token poll HTTP 502 Bad Gateway: <html>"},
      {{fakes::PollAnswer::Pending}, 1, "timed out waiting for user authorization"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.failure);
    fakes::DeviceCodeScript script;
    script.polls = c.polls;
    script.device_answer["expires_in"] = c.expires_in;
    fakes::DeviceCodeServer server(script);
    testing::ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
    auto answer = authenticate("github_copilot");
    ASSERT_TRUE(client_->script().wait_for_notifications(i + 1, 20s));
    const auto sent = device_code_notifications();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().params["userCode"], "WDJB-MJHT");
    EXPECT_EQ(sent.back().params["verificationUri"], server.url("/device"));
    if (!*c.failure) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status.provider_id, "github_copilot");
      EXPECT_TRUE(answer->status.is_configured);
      auto stored = config::Config::global().get_secret<std::string>("GITHUB_COPILOT_TOKEN");
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, "gho_device_token");
      ASSERT_TRUE(config::Config::global().delete_secret("GITHUB_COPILOT_TOKEN"));
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, -32603);
    const std::string data = answer.error().data.value_or(Json("")).get<std::string>();
    EXPECT_TRUE(data.starts_with(std::string("Failed to authenticate provider: Authentication error: OAuth flow "
                                             "failed: ") + c.failure))
        << data;
  }
}

// The client shows the code as text: it gets the code host's text without
// terminal controls, and a page the sign-in rule refuses as that rule.
TEST_F(SignInTest, TheClientGetsTheCodeCleanedAndARefusedPageNamed) {
  initialize(true);
  record_browser();
  testing::ScopedEnv token("GITHUB_COPILOT_TOKEN", nullptr);
  {
    fakes::DeviceCodeScript script;
    script.device_answer["user_code"] = "AB\x1b]0;PWNTITLE\a\x1b[2JCD\xc2\x9b";
    script.polls = {fakes::PollAnswer::Token};
    fakes::DeviceCodeServer server(script);
    testing::ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
    auto answer = authenticate("github_copilot");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(client_->script().wait_for_notifications(1, 20s));
    const auto sent = device_code_notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params["userCode"], "ABCD");
    ASSERT_TRUE(config::Config::global().delete_secret("GITHUB_COPILOT_TOKEN"));
  }
  fakes::DeviceCodeScript script;
  script.device_answer["verification_uri"] = "file:///etc/passwd";
  fakes::DeviceCodeServer server(script);
  testing::ScopedEnv host("GITHUB_COPILOT_HOST", server.origin().c_str());
  auto answer = authenticate("github_copilot");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().data.value_or(Json("")),
            "Failed to authenticate provider: Authentication error: OAuth flow failed: verification_uri "
            "\"file:///etc/passwd\" must use HTTPS unless it targets loopback");
}

class HuggingFaceSignInTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    initialize(true);
  }

  fakes::CallbackPortLock port_lock_;
  fakes::HuggingFaceOAuthServer server_;
  testing::ScopedEnv host_{"HUGGINGFACE_OAUTH_HOST", server_.origin().c_str()};
  testing::ScopedEnv client_{"HUGGINGFACE_OAUTH_CLIENT_ID", "https://client.test/huggingface-client-metadata.json"};
  fakes::TempDir bin_;
};

TEST_F(HuggingFaceSignInTest, ASignInStoresTheTokenFileOwnerOnlyAndAnswersTheNewStatus) {
  testing::ScopedEnv browser("BROWSER", fakes::write_following_browser(bin_.path()).c_str());
  auto answer = authenticate("huggingface");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status.provider_id, "huggingface");
  EXPECT_TRUE(answer->status.is_configured);
  bool reported = std::find(answer->refresh.started.begin(), answer->refresh.started.end(), "huggingface") !=
                  answer->refresh.started.end();
  for (const auto& skip : answer->refresh.skipped) reported = reported || skip.provider_id == "huggingface";
  EXPECT_TRUE(reported);

  const auto path = hf::token_file_path();
  EXPECT_EQ(fakes::mode_of(path) & 0777, 0600u);
  const auto stored = hf::load_oauth_token_from_path(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "hf-access-code-1");
  EXPECT_EQ(stored->refresh_token, "hf-refresh");
  EXPECT_TRUE(stored->expires_at);
  // The exchange proved the verifier of the challenge the browser was sent with.
  ASSERT_EQ(server_.token_forms().size(), 1u);
  EXPECT_TRUE(device_code_notifications().empty());
}

TEST_F(HuggingFaceSignInTest, ASecondSignInWhileOneWaitsIsRefusedWithTheInProgressText) {
  // A user who never comes back; the browser leaves a mark once it is asked.
  const auto asked = bin_.path() / "asked";
  testing::ScopedEnv browser(
      "BROWSER", fakes::write_script(bin_.path() / "absent-user", "touch '" + asked.string() + "'").c_str());
  base::CancellationToken first_cancel;
  std::optional<AcpResult<protocol_types::ProviderConfigChangeResponse>> first;
  std::thread first_run([&] { first = authenticate("huggingface", first_cancel); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(asked) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(asked));

  auto second = authenticate("huggingface");
  first_cancel.cancel();
  first_run.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, -32603);
  EXPECT_EQ(second.error().data, Json("Failed to authenticate provider: Another Hugging Face OAuth flow is already "
                                      "in progress; please try again later"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_FALSE(std::filesystem::exists(hf::token_file_path()));
}

TEST_F(HuggingFaceSignInTest, ATokenFileThatCannotBeWrittenFailsTheSignIn) {
  testing::ScopedEnv browser("BROWSER", fakes::write_following_browser(bin_.path()).c_str());
  // A file where the token file's folder would go.
  const auto folder = hf::token_file_path().parent_path().parent_path();
  fakes::write_file(folder, "not a folder");
  auto answer = authenticate("huggingface");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, -32603);
  const std::string data = answer.error().data.value_or(Json("")).get<std::string>();
  EXPECT_TRUE(
      data.starts_with("Failed to authenticate provider: Failed to write " + hf::token_file_path().string() + ": "))
      << data;
  EXPECT_EQ(fakes::read_file(folder), "not a folder");
}

TEST_F(HuggingFaceSignInTest, ATakenCallbackPortIsTheBindText) {
  testing::ScopedEnv browser("BROWSER", fakes::write_following_browser(bin_.path()).c_str());
  auto held = net::LoopbackListener::bind(hf::kCallbackPort);
  ASSERT_TRUE(held) << held.error().full_message();
  auto answer = authenticate("huggingface");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, -32603);
  EXPECT_EQ(answer.error().data, Json("Failed to authenticate provider: Hugging Face OAuth callback server failed to "
                                      "bind to 127.0.0.1:17863: port 17863 is already in use"));
  EXPECT_FALSE(std::filesystem::exists(hf::token_file_path()));
}

TEST(HuggingFaceSignInOverStdio, TheDesktopClientsSignInLeavesTheTokenFile) {
  fakes::CallbackPortLock port_lock;
  fakes::HuggingFaceOAuthServer server;
  fakes::TempDir root, bin, record;
  const auto scenario = std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "signin_e2e.mjs";
  const auto run = cli::testing::run_nuvex(
      root.path(), {scenario.string(), "--record", record.path().string(), "--", NUVEX_BINARY, "acp"},
      {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
       {"HUGGINGFACE_OAUTH_HOST", server.origin()},
       {"HUGGINGFACE_OAUTH_CLIENT_ID", "https://client.test/huggingface-client-metadata.json"},
       {"BROWSER", fakes::write_following_browser(bin.path()).string()}},
      "node");
  EXPECT_EQ(run.status, 0) << run.out << run.err << fakes::read_file(record.path() / "agent.stderr");

  const auto path = root.path() / "config" / "huggingface" / "oauth" / "tokens.json";
  EXPECT_EQ(fakes::mode_of(path) & 0777, 0600u);
  const auto stored = hf::load_oauth_token_from_path(path);
  ASSERT_TRUE(stored) << fakes::read_file(path);
  EXPECT_EQ(stored->access_token, "hf-access-code-1");
  EXPECT_EQ(server.token_forms().size(), 1u);
}

}  // namespace
}  // namespace nuvex::acp
