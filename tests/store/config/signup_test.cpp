#include "store/config/signup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/signup_host.hpp"
#include "fakes/silent_listener.hpp"
#include "net/http_client.hpp"
#include "platform/browser.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

using fakes::FakeBrowser;
using fakes::FakeGateway;
using fakes::free_port;
using fakes::query_value;
using fakes::s256;
using fakes::Visit;

class SignupTest : public fakes::SettingsRootTest {
 protected:
  SignupTest() : SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "OPENROUTER_SIGNUP_HOST", "TETRATE_SIGNUP_HOST"}) {}
  void SetUp() override {
    config_ = std::make_unique<Config>(std::vector<fs::path>{root_ / "config.yaml"},
                                       FileStorage{root_ / "secrets.yaml"});
  }
  void TearDown() override { platform::set_browser_opener({}); }

  void point_at(const FakeGateway& gateway) {
    ::setenv("OPENROUTER_SIGNUP_HOST", gateway.server.origin().c_str(), 1);
    ::setenv("TETRATE_SIGNUP_HOST", (gateway.server.origin() + "/").c_str(), 1);
  }

  const fs::path root_ = root();
  std::unique_ptr<Config> config_;
};

struct Outcome {
  base::Result<std::string> key;
  std::string out, err;
};

Outcome run_flow(PkceAuthFlow& flow, const base::CancellationToken& token = {}) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto key = flow.complete_flow(token);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(key), std::move(out), std::move(err)};
}

TEST(SignupPkce, VerifierIsRandomAlphanumericAndChallengeIsItsS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const Config config({"/nonexistent/config.yaml"}, FileStorage{"/nonexistent/secrets.yaml"});
  const PkceAuthFlow a(Gateway::OpenRouter, config);
  const PkceAuthFlow b(Gateway::Tetrate, config);
  for (const auto* flow : {&a, &b}) {
    EXPECT_EQ(flow->code_verifier().size(), 128u);
    EXPECT_TRUE(std::ranges::all_of(flow->code_verifier(),
                                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
    EXPECT_EQ(flow->code_challenge().size(), 43u);
    EXPECT_EQ(flow->code_challenge().find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(flow->code_challenge(), s256(flow->code_verifier()));
  }
  EXPECT_NE(a.code_verifier(), b.code_verifier());
}

TEST_F(SignupTest, AuthUrlsEncodeTheCallbackAndUseTheHostSettings) {
  const PkceAuthFlow openrouter(Gateway::OpenRouter, *config_);
  const PkceAuthFlow tetrate(Gateway::Tetrate, *config_);
  EXPECT_EQ(openrouter.get_auth_url(3000), "https://openrouter.ai/auth?callback_url=http%3A%2F%2Flocalhost%3A3000"
                                           "&code_challenge=" + openrouter.code_challenge() +
                                               "&code_challenge_method=S256");
  EXPECT_EQ(tetrate.get_auth_url(4567),
            "https://router.tetrate.ai/auth?callback=http%3A%2F%2Flocalhost%3A4567&code_challenge=" +
                tetrate.code_challenge());

  ::setenv("OPENROUTER_SIGNUP_HOST", "http://127.0.0.1:9/", 1);
  ::setenv("TETRATE_SIGNUP_HOST", "http://127.0.0.1:8", 1);
  EXPECT_TRUE(PkceAuthFlow(Gateway::OpenRouter, *config_).get_auth_url(3000).starts_with(
      "http://127.0.0.1:9/auth?callback_url="));
  EXPECT_TRUE(
      PkceAuthFlow(Gateway::Tetrate, *config_).get_auth_url(1).starts_with("http://127.0.0.1:8/auth?callback="));
}

TEST(SignupCallback, PagesAndCodeDeliveryOfBothGateways) {
  struct Titles {
    Gateway gateway;
    const char *error, *invalid, *success, *success_text;
  };
  const Titles cases[] = {
      {Gateway::OpenRouter, "<title>Authentication Failed</title>", "<title>Invalid Request</title>",
       "<title>Authentication Successful</title>", "You have successfully authenticated with OpenRouter."},
      {Gateway::Tetrate, "<title>Authentication Error - Tetrate Agent Router Service</title>",
       "<title>Invalid Request - Tetrate Agent Router Service</title>",
       "<title>Authentication Successful - Tetrate Agent Router Service</title>",
       "You've successfully authenticated with Tetrate Agent Router Service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.success);
    auto [sender, receiver] = base::oneshot<std::string>();
    CodeSlot slot;
    slot.sender.emplace(std::move(sender));

    // An error wins over a code in the same query, and its markup shows as text.
    auto r = handle_callback(c.gateway, {.code = "ignored", .error = "<script>x</script> & 'y'"}, slot);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(c.error), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;x&lt;/script&gt; &amp; &#x27;y&#x27;"), std::string::npos);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_EQ(r.body.find("{{ error }}"), std::string::npos);

    r = handle_callback(c.gateway, {}, slot);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.invalid), std::string::npos);
    EXPECT_EQ(receiver.try_recv().error(), base::TryError::Empty);  // still waiting

    r = handle_callback(c.gateway, {.code = "first"}, slot);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.success), std::string::npos);
    EXPECT_NE(r.body.find(c.success_text), std::string::npos);
    // A second tab gets the same page but delivers nothing.
    auto again = handle_callback(c.gateway, {.code = "second"}, slot);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
    EXPECT_EQ(receiver.try_recv(), "first");
  }
}

TEST(SignupCallback, ServerRefusesRepeatedKeysAndAnswersOnlyGetSlash) {
  EXPECT_EQ(parse_callback_query({{"state", "a"}, {"state", "b"}, {"code", "c"}})->code, "c");
  auto listener = net::LoopbackListener::bind(0);
  ASSERT_TRUE(listener);
  auto [sender, receiver] = base::oneshot<std::string>();
  auto server = run_callback_server(Gateway::OpenRouter, std::move(*listener), std::move(sender));
  httplib::Client client("127.0.0.1", server.port());
  auto dup = client.Get("/?code=a&code=b");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 400);
  EXPECT_EQ(dup->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(dup->body, "Failed to deserialize query string: duplicate field `code`");
  EXPECT_EQ(client.Get("/other?code=a")->status, 404);
  EXPECT_EQ(client.Post("/?code=a", "", "text/plain")->status, 405);
  EXPECT_EQ(receiver.try_recv().error(), base::TryError::Empty);

  auto ok = client.Get("/?code=a%20b&state=x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(receiver.try_recv(), "a b");

  // Dropping the server drops the sender with it.
  auto [sender2, receiver2] = base::oneshot<std::string>();
  {
    auto second = run_callback_server(Gateway::Tetrate, std::move(*net::LoopbackListener::bind(0)), std::move(sender2));
  }
  EXPECT_EQ(receiver2.try_recv().error(), base::TryError::Closed);
}

TEST_F(SignupTest, OpenRouterSignUpEndsWithTheKeyStoredAndTheGatewayActive) {
  FakeGateway gateway;
  point_at(gateway);
  FakeBrowser browser;
  // A refused sign-in and a stray visit leave the flow waiting.
  browser.first_queries = {"error=%3Cb%3Edenied%3C%2Fb%3E&code=nope", "state=x"};
  browser.install();
  const std::uint16_t port = free_port();
  Outcome outcome;
  {
    PkceAuthFlow flow(Gateway::OpenRouter, *config_, {.openrouter_callback_port = port});
    outcome = run_flow(flow);
    ASSERT_TRUE(outcome.key) << outcome.key.error().full_message();
    EXPECT_FALSE(accepts_connections(port));  // stopped before the flow returned

    const std::string url = flow.get_auth_url(port);
    EXPECT_EQ(browser.urls, std::vector<std::string>{url});
    EXPECT_EQ(outcome.out,
              "Opening browser for authentication...\n"
              "Waiting for authentication callback...\n"
              "Authorization code received. Exchanging for API key...\n");
    EXPECT_EQ(outcome.err, "\nAuth URL: " + url +
                               "\nExchanging code for API key...\n"
                               "Code verifier length: 128\n"
                               "Code challenge: " + flow.code_challenge() + "\n");
    std::lock_guard lock(gateway.mu);
    EXPECT_EQ(gateway.auth_queries,
              (std::vector<std::string>{"callback_url", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(gateway.exchange_body, R"({"code":"one-time-code","code_verifier":")" + flow.code_verifier() +
                                         R"(","code_challenge_method":"S256"})");
    EXPECT_EQ(gateway.content_type, "application/json");
    EXPECT_EQ(gateway.x_title, "");
  }
  browser.join();
  ASSERT_EQ(browser.visits.size(), 3u);
  EXPECT_EQ(browser.visits[0].status, 400);
  EXPECT_NE(browser.visits[0].body.find("&lt;b&gt;denied&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(browser.visits[1].status, 400);
  EXPECT_NE(browser.visits[1].body.find("Invalid Request"), std::string::npos);
  EXPECT_EQ(browser.visits[2].status, 200);
  EXPECT_NE(browser.visits[2].body.find("Authentication Successful!"), std::string::npos);

  EXPECT_EQ(*outcome.key, "sk-gateway-key");
  ASSERT_TRUE(configure_openrouter(*config_, *outcome.key));
  EXPECT_EQ(config_->get_secret<std::string>("OPENROUTER_API_KEY"), "sk-gateway-key");
  EXPECT_EQ(providers::get_active_provider(*config_), "openrouter");
  EXPECT_EQ(providers::get_active_model(*config_), "anthropic/claude-sonnet-4");
}

TEST_F(SignupTest, TetrateSignUpListensOnAChosenPortAndGoesOnWhenTheBrowserFails) {
  FakeGateway gateway;
  point_at(gateway);
  FakeBrowser browser;
  browser.fail_with = "no display";  // the user opens the URL by hand
  browser.install();
  PkceAuthFlow flow(Gateway::Tetrate, *config_);
  const Outcome outcome = run_flow(flow);
  ASSERT_TRUE(outcome.key) << outcome.key.error().full_message();
  browser.join();

  ASSERT_EQ(browser.urls.size(), 1u);
  const std::string url = browser.urls[0];
  const std::string callback = query_value(url, "callback");
  ASSERT_TRUE(callback.starts_with("http://localhost:"));
  const std::string port = callback.substr(std::string("http://localhost:").size());
  EXPECT_EQ(url, flow.get_auth_url(static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_FALSE(accepts_connections(static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_EQ(outcome.out,
            "Opening browser for Tetrate Agent Router Service authentication...\n"
            "Please open this URL manually: " + url + "\n"
            "Waiting for authentication callback on port " + port + "...\n"
            "Authorization code received. Exchanging for API key...\n");
  EXPECT_TRUE(outcome.err.starts_with("\nAuth URL: " + url + "\nFailed to open browser automatically: no display\n"));
  {
    std::lock_guard lock(gateway.mu);
    EXPECT_EQ(gateway.auth_queries, (std::vector<std::string>{"callback", "code_challenge"}));
    EXPECT_EQ(gateway.exchange_path, "/api/api-keys/verify");
    EXPECT_EQ(gateway.exchange_body, R"({"code":"one-time-code","code_verifier":")" + flow.code_verifier() + R"("})");
    EXPECT_EQ(gateway.x_title, "nuvex");
    EXPECT_FALSE(gateway.referer.empty());
  }

  ASSERT_TRUE(configure_tetrate(*config_, *outcome.key));
  EXPECT_EQ(config_->get_secret<std::string>("TETRATE_API_KEY"), "sk-gateway-key");
  EXPECT_EQ(providers::get_active_provider(*config_), "tetrate");
  EXPECT_EQ(providers::get_active_model(*config_), "claude-haiku-4-5");
}

TEST_F(SignupTest, AHostThatIsNotHttpsOrHttpOnLoopbackIsRefusedWithNothingShownOrOpened) {
  FakeBrowser browser;
  browser.install();
  for (const Gateway gateway : {Gateway::OpenRouter, Gateway::Tetrate}) {
    for (const char* host : {"file:///etc/passwd", "ftp://openrouter.example.com", "http://openrouter.example.com"}) {
      SCOPED_TRACE(host);
      ::setenv(gateway == Gateway::OpenRouter ? "OPENROUTER_SIGNUP_HOST" : "TETRATE_SIGNUP_HOST", host, 1);
      const std::uint16_t port = free_port();
      // A short wait, so a flow that starts anyway ends soon.
      PkceAuthFlow flow(gateway, *config_, {.openrouter_callback_port = port, .callback_timeout = 2s});
      const Outcome outcome = run_flow(flow);
      ASSERT_FALSE(outcome.key);
      EXPECT_EQ(outcome.key.error().message(),
                fmt::format("sign-up host \"{}\" must use HTTPS unless it targets loopback", host));
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "");
      EXPECT_FALSE(accepts_connections(port));
    }
  }
  EXPECT_TRUE(browser.urls.empty());
}

TEST_F(SignupTest, TheGatewayRefusesACodeWithTheWrongVerifier) {
  FakeGateway gateway;
  point_at(gateway);
  FakeBrowser browser;
  // The page is shown another challenge than the flow's, so the flow's
  // verifier does not match what the code was issued for.
  browser.tamper = [](std::string url) {
    const auto at = url.find("code_challenge=") + std::string("code_challenge=").size();
    url.replace(at, 43, s256("someone else's verifier"));
    return url;
  };
  browser.install();
  std::uint16_t port = 0;
  {
    PkceAuthFlow flow(Gateway::Tetrate, *config_);
    const Outcome outcome = run_flow(flow);
    browser.join();
    ASSERT_FALSE(outcome.key);
    EXPECT_EQ(outcome.key.error().message(), "Failed to exchange code: 403 Forbidden - invalid code verifier");
    port = static_cast<std::uint16_t>(std::stoi(query_value(browser.urls.at(0), "callback").substr(17)));
  }
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_FALSE(config_->get_secret<std::string>("TETRATE_API_KEY"));
}

TEST_F(SignupTest, ExchangeFailuresComeBackWithTheirDiagnostics) {
  FakeGateway gateway;
  point_at(gateway);
  const PkceAuthFlow flow(Gateway::OpenRouter, *config_);
  {
    std::lock_guard lock(gateway.mu);
    gateway.challenge_seen = flow.code_challenge();
    gateway.reply_status = 401;
    gateway.reply_body = "bad code";
  }
  ::testing::internal::CaptureStderr();
  auto refused = flow.exchange_code(FakeGateway::kCode);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to exchange code: 401 Unauthorized - bad code");
  EXPECT_TRUE(err.ends_with("Token exchange failed!\nStatus: 401 Unauthorized\nError response: bad code\n"));

  {
    std::lock_guard lock(gateway.mu);
    gateway.reply_status = 200;
    gateway.reply_body = R"({"user_id":"u1"})";
  }
  ::testing::internal::CaptureStderr();
  auto no_key = flow.exchange_code(FakeGateway::kCode);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_key);
  const auto* http = no_key.error().find<net::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->kind, net::HttpError::Kind::Decode);
  EXPECT_EQ(no_key.error().full_message(),
            "error decoding response body for url (" + gateway.server.url("/api/v1/auth/keys") +
                "): missing field `key`");

  // Nothing listens there: the transport error comes back as it is.
  ::setenv("OPENROUTER_SIGNUP_HOST", fmt::format("http://127.0.0.1:{}", free_port()).c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto unreachable = PkceAuthFlow(Gateway::OpenRouter, *config_).exchange_code("c");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unreachable);
  ASSERT_NE(unreachable.error().find<net::HttpError>(), nullptr);
  EXPECT_TRUE(unreachable.error().find<net::HttpError>()->connect);

  // A gateway that takes the request and never answers ends the exchange
  // within its bound, naming where it waited.
  const fakes::SilentListener silent;
  ::setenv("OPENROUTER_SIGNUP_HOST", silent.origin().c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto silent_exchange =
      PkceAuthFlow(Gateway::OpenRouter, *config_, {.exchange_timeout = std::chrono::seconds(1)}).exchange_code("c");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(silent_exchange);
  EXPECT_NE(silent_exchange.error().full_message().find(silent.host()), std::string::npos)
      << silent_exchange.error().full_message();
}

TEST_F(SignupTest, WaitingEndsCleanlyOnTimeoutCancelAndATakenPort) {
  platform::set_browser_opener([](std::string_view) -> base::Result<void> { return {}; });  // nobody comes back

  const std::uint16_t port = free_port();
  {
    PkceAuthFlow flow(Gateway::OpenRouter, *config_, {.openrouter_callback_port = port, .callback_timeout = 50ms});
    const Outcome outcome = run_flow(flow);
    ASSERT_FALSE(outcome.key);
    EXPECT_EQ(outcome.key.error().message(), "Authentication timeout - please try again");
    EXPECT_TRUE(accepts_connections(port));  // until the flow is dropped
  }
  EXPECT_FALSE(accepts_connections(port));

  {
    base::CancellationToken token;
    PkceAuthFlow flow(Gateway::Tetrate, *config_);
    std::thread canceller([token] { token.cancel(); });
    const Outcome outcome = run_flow(flow, token);
    canceller.join();
    ASSERT_FALSE(outcome.key);
    EXPECT_EQ(outcome.key.error().message(), "Authentication cancelled");
  }

  auto taken = net::LoopbackListener::bind(port);
  ASSERT_TRUE(taken);
  PkceAuthFlow flow(Gateway::OpenRouter, *config_, {.openrouter_callback_port = port});
  const Outcome outcome = run_flow(flow);
  ASSERT_FALSE(outcome.key);
  EXPECT_EQ(outcome.key.error().message(), "Failed to receive authorization code");
  EXPECT_TRUE(outcome.err.ends_with("Server error: Address already in use\n"));
  EXPECT_TRUE(outcome.out.ends_with("Waiting for authentication callback...\n"));
}

TEST_F(SignupTest, AStoredKeyStaysWhenTheProviderCannotBeSet) {
  // The user file's path is a directory, so no settings can be written; the
  // secrets file is elsewhere and fine.
  fs::create_directories(root_ / "config-dir");
  const Config config({root_ / "config-dir"}, FileStorage{root_ / "secrets.yaml"});
  auto r = configure_tetrate(config, "sk-kept");
  ASSERT_FALSE(r);
  EXPECT_EQ(config.get_secret<std::string>("TETRATE_API_KEY"), "sk-kept");
}

}  // namespace
}  // namespace nuvex::config
