#include "providers/api_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/test_pki.hpp"
#include "provider_types/diagnostics.hpp"
#include "providers/http_status.hpp"

namespace nuvex::providers {
namespace {

using namespace std::chrono_literals;
namespace diag = provider_types::diagnostics::native;

ApiClient make(std::string base, AuthMethod auth = {}) {
  auto c = ApiClient::new_with_tls(std::move(base), std::move(auth), std::nullopt);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return std::move(*c);
}

TEST(BuildUrl, ResolvesPathsAgainstTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com", "chat/completions", "https://api.example.com/chat/completions"},
      {"https://api.example.com/v1", "/models", "https://api.example.com/models"},
      {"https://api.example.com/v1", "../v2/./x", "https://api.example.com/v2/x"},
      {"https://api.example.com/v1", "https://other.example.com/y", "https://other.example.com/y"},
      {"https://api.example.com/v1", "models?a=1#top", "https://api.example.com/v1/models?a=1#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.base).build_url(c.path).value_or("<error>"), c.expected) << c.path;

  auto bad = make("not a url").build_url("x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Invalid base URL: ")) << bad.error().message();
}

TEST(BuildUrl, AppendsDefaultQueryPairsFormEncoded) {
  auto client = make("https://api.example.com/v1").with_query({{"api-version", "2024-01-01"}, {"q", "a b&c"}});
  EXPECT_EQ(client.build_url("models?a=1").value(),
            "https://api.example.com/v1/models?a=1&api-version=2024-01-01&q=a+b%26c");
  EXPECT_EQ(make("https://api.example.com/v1").build_url("models").value(), "https://api.example.com/v1/models");
}

// One client asked again, for another path, and after its query changed.
TEST(BuildUrl, RepeatedRequestsOfOneClientGetTheirOwnUrl) {
  auto client = make("https://api.example.com/v1");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(client.build_url("models").value(), "https://api.example.com/v1/models");
    EXPECT_EQ(client.build_url("chat/completions").value(), "https://api.example.com/v1/chat/completions");
  }
  client = std::move(client).with_query({{"k", "v"}});
  EXPECT_EQ(client.build_url("chat/completions").value(), "https://api.example.com/v1/chat/completions?k=v");
}

TEST(DefaultHeaders, RejectControlCharactersAndHideNonAsciiValues) {
  EXPECT_FALSE(make("https://a.example").with_header("X-A", "line\nfeed").has_value());
  EXPECT_FALSE(make("https://a.example").with_header("X-A", std::string("d\x7f")).has_value());
  EXPECT_FALSE(make("https://a.example").with_header("Bad Name", "v").has_value());

  auto client = make("https://a.example").with_header("X-Tab", "a\tb").value();
  client = std::move(client).with_header("X-High", "caf\xc3\xa9").value();
  client = std::move(client).with_header("x-tab", "replaced").value();
  EXPECT_EQ(client.default_header("X-TAB"), "replaced");
  EXPECT_FALSE(client.default_header("X-High"));
  EXPECT_FALSE(client.default_header("Missing"));
  EXPECT_FALSE(client.default_header("bad name"));
}

TEST(RedirectRules, LoopbackRuleFollowsHttpsAndLoopbackOnly) {
  const std::vector<std::string> chain{"http://127.0.0.1:1/"};
  for (const char* ok : {"http://LOCALHOST:8080/x", "http://127.9.9.9/x", "http://[::1]/x", "https://10.0.0.1/x"})
    EXPECT_EQ(detail::loopback_redirect_rule(ok, chain), std::nullopt) << ok;
  for (const char* refused : {"http://10.0.0.1/x", "http://127.example.com/x", "ftp://127.0.0.1/x"})
    EXPECT_EQ(detail::loopback_redirect_rule(refused, chain), "redirect violates the loopback transport policy")
        << refused;
  EXPECT_EQ(detail::loopback_redirect_rule("https://a/", std::vector<std::string>(10, "x")), std::nullopt);
  EXPECT_EQ(detail::loopback_redirect_rule("https://a/", std::vector<std::string>(11, "x")), "too many redirects");
}

TEST(RedirectRules, SameOriginRuleComparesSchemeHostAndPort) {
  const Origin origin{"https", "api.example.com", 443};
  const std::vector<std::string> chain{"https://api.example.com/v1"};
  EXPECT_EQ(detail::same_origin_redirect_rule(origin, "https://API.example.com:443/v2", chain), std::nullopt);
  for (const char* refused :
       {"http://api.example.com/v2", "https://other.example.com/v2", "https://api.example.com:8443/"})
    EXPECT_EQ(detail::same_origin_redirect_rule(origin, refused, chain),
              "redirect crosses the authenticated request origin")
        << refused;
  EXPECT_EQ(detail::same_origin_redirect_rule(origin, "https://api.example.com/", std::vector<std::string>(9, "x")),
            std::nullopt);
  EXPECT_EQ(detail::same_origin_redirect_rule(origin, "https://api.example.com/", std::vector<std::string>(10, "x")),
            "too many redirects");

  auto bad = make("not a url").with_same_origin_redirects();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Invalid base URL: "));
}

class StaticAuth : public AuthProvider {
 public:
  explicit StaticAuth(bool fail) : fail_(fail) {}
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken&) override {
    if (fail_) return base::fail("no credentials");
    return std::pair<std::string, std::string>{"X-Custom-Auth", "tok"};
  }

 private:
  bool fail_;
};

TEST(AuthProviderDefaults, RefreshIsNotSupported) {
  StaticAuth auth(false);
  auto r = auth.refresh_credentials({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "credential refresh not supported");
}

// Records every request; "/redirect?to=URL&code=N" redirects, "/chain/N"
// redirects N more times, "/status/N" answers with that status.
void route(const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
  if (req.path == "/redirect") {
    res.status = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 307;
    res.set_header("Location", req.get_param_value("to"));
  } else if (req.path.starts_with("/chain/")) {
    const int n = std::stoi(req.path.substr(7));
    if (n > 0) {
      res.status = 302;
      res.set_header("Location", fmt::format("/chain/{}", n - 1));
    }
  } else if (auto at = req.path.find("/status/"); at != std::string::npos) {
    res.status = std::stoi(req.path.substr(at + 8));
  }
  if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
  if (res.status < 300 || res.status >= 400) res.set_content("{}", "application/json");
}

class Recorder : public fakes::RecordingServer {
 public:
  Recorder() : RecordingServer(route) {}
};

const base::Json kBody = base::Json::parse(R"({"model":"m"})");

TEST(Sending, AddsDefaultRequestAndAuthHeadersAndReturnsAnyStatus) {
  Recorder server;
  auto client = make(server.origin() + "/v1", {AuthMethod::BearerToken{"sk-1"}})
                    .with_headers({{"X-Default", "d"}, {"X-Shared", "default"}})
                    .value();
  auto response = client.request("status/500").header("x-shared", "mine").value().response_post(kBody);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 500);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/status/500");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].header("X-Default"), "d");
  EXPECT_EQ(seen[0].header("X-Shared"), "mine");
  EXPECT_EQ(seen[0].headers.count("X-Shared"), 1u);
}

TEST(Sending, ApiKeyCustomAuthAndRequestFunction) {
  Recorder server;
  auto keyed = make(server.origin(), {AuthMethod::ApiKey{"x-api-key", "k"}});
  ASSERT_TRUE(keyed.request("a").response_get().has_value());

  auto custom = make(server.origin(), {AuthMethod::Custom{std::make_shared<StaticAuth>(false)}})
                    .with_request_builder([](net::HttpRequest r) -> base::Result<net::HttpRequest> {
                      r.headers.emplace_back("agent-session-id", "s-1");
                      return r;
                    });
  ASSERT_TRUE(custom.request("b").response_get().has_value());

  auto refusing = make(server.origin()).with_request_builder([](net::HttpRequest) -> base::Result<net::HttpRequest> {
    return base::fail("hook refused");
  });
  EXPECT_EQ(refusing.request("c").response_get().error().message(), "hook refused");

  // A failing credential source stops the request before any connection.
  auto failing = make(server.origin(), {AuthMethod::Custom{std::make_shared<StaticAuth>(true)}});
  EXPECT_EQ(failing.request("d").response_get().error().message(), "no credentials");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("x-api-key"), "k");
  EXPECT_EQ(seen[0].header("Authorization"), "<absent>");
  EXPECT_EQ(seen[1].header("X-Custom-Auth"), "tok");
  EXPECT_EQ(seen[1].header("agent-session-id"), "s-1");
}

TEST(Sending, InvalidHeadersFailBeforeSending) {
  Recorder server;
  auto client = make(server.origin());
  EXPECT_FALSE(client.request("a").header("X-A", "a\r\nInjected: 1").has_value());
  provider_types::ModelConfig model;
  EXPECT_TRUE(client.request("a").model_headers(model).has_value());
  model.request_headers = std::map<std::string, std::string>{{"X-Ok", "1"}, {"X-Bad", "\n"}};
  EXPECT_FALSE(client.request("a").model_headers(model).has_value());
  EXPECT_TRUE(server.seen().empty());
}

TEST(Redirects, CrossOriginHopDropsEveryChosenHeaderAndKeepsThePost) {
  Recorder target;
  Recorder origin;
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto client = make(origin.origin(), {AuthMethod::ApiKey{"api-key", "secret-1"}})
                      .with_header("X-Definition-Header", "custom-secret")
                      .value();
    const std::string to = target.url("/landed");
    auto response = client.request(fmt::format("redirect?code={}&to={}", code, to))
                        .header("OpenAI-Organization", "org-1")
                        .value()
                        .response_post(kBody);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
  }
  const auto landed = target.seen();
  ASSERT_EQ(landed.size(), 5u);
  for (const auto& s : landed) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, R"({"model":"m"})");
    EXPECT_EQ(s.header("api-key"), "<absent>");
    EXPECT_EQ(s.header("X-Definition-Header"), "<absent>");
    EXPECT_EQ(s.header("OpenAI-Organization"), "<absent>");
    EXPECT_EQ(s.header("Content-Type"), "application/json");
  }
}

TEST(Redirects, SameOriginHopKeepsCredentials) {
  Recorder server;
  auto client = make(server.origin(), {AuthMethod::BearerToken{"sk"}}).with_same_origin_redirects().value();
  ASSERT_EQ(client.request("chain/3").response_get().value().status, 200);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer sk");
}

TEST(Redirects, PoliciesRefuseOverTheWire) {
  Recorder server;
  Recorder other;
  const std::string away = "redirect?to=" + other.url("/x");

  auto same_origin = make(server.origin()).with_same_origin_redirects().value();
  auto crossed = same_origin.request(away).response_get();
  ASSERT_FALSE(crossed.has_value());
  EXPECT_NE(crossed.error().message().find("redirect crosses the authenticated request origin"), std::string::npos);
  EXPECT_EQ(same_origin.request("chain/9").response_get().value().status, 200);
  EXPECT_NE(same_origin.request("chain/10").response_get().error().message().find("too many redirects"),
            std::string::npos);

  auto loopback = make(server.origin()).with_loopback_http_only().value();
  EXPECT_EQ(loopback.request(away).response_get().value().status, 200);  // another loopback port is fine
  EXPECT_EQ(loopback.request("chain/10").response_get().value().status, 200);
  EXPECT_NE(loopback.request("chain/11").response_get().error().message().find("too many redirects"),
            std::string::npos);

  auto https_only = make(server.origin()).with_https_only().value();
  const auto before = server.seen().size();
  EXPECT_FALSE(https_only.request("a").response_get().has_value());
  EXPECT_EQ(server.seen().size(), before);
  EXPECT_EQ(other.seen().size(), 1u);  // only the loopback policy's hop got there
}

// A traced operation as the shared retry loop opens one, with a chosen budget left.
struct Traced {
  explicit Traced(std::chrono::seconds left)
      : ctx(std::make_shared<diag::Context>()),
        scope(diag::CONTEXT,
              (ctx->started_at = std::chrono::steady_clock::now() - (diag::kOperationBudget - left), ctx)) {
    ctx->operation_id = "op-1";
    ctx->attempts = 2;
  }
  std::shared_ptr<diag::Context> ctx;
  base::TaskLocal<std::shared_ptr<diag::Context>>::Scope scope;
};

TEST(Sending, OperationHeadersOnlyToTheBridgeAddressInsideAnOperation) {
  Recorder server;
  {
    Traced op(1000s);
    ASSERT_TRUE(make(server.origin()).request("a").response_get().has_value());
    ASSERT_TRUE(make(fmt::format("http://localhost:{}", server.url("").substr(17))).request("b").response_get());
  }
  ASSERT_TRUE(make(server.origin()).request("c").response_get().has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-Velmora-Operation-Id"), "op-1");
  EXPECT_EQ(seen[0].header("X-Velmora-Attempt"), "2");
  EXPECT_EQ(seen[0].header("X-Velmora-Operation"), "chat");
  for (const auto& s : {seen[1], seen[2]})
    for (const char* h : {"X-Velmora-Operation-Id", "X-Velmora-Attempt", "X-Velmora-Operation"})
      EXPECT_EQ(s.header(h), "<absent>");
}

TEST(Sending, OverallTimeoutIsTheClientsOrTheOperationsRemainingBudget) {
  Recorder server;
  std::optional<std::chrono::milliseconds> seen_timeout;
  auto client = make(server.origin()).with_request_builder([&](net::HttpRequest r) -> base::Result<net::HttpRequest> {
    seen_timeout = r.timeout;
    return r;
  });
  ASSERT_TRUE(client.request("a").response_get().has_value());
  EXPECT_EQ(seen_timeout, std::chrono::milliseconds(600s));
  {
    Traced op(40s);
    ASSERT_TRUE(client.request("a").response_get().has_value());
    ASSERT_TRUE(seen_timeout);
    EXPECT_LE(*seen_timeout, std::chrono::milliseconds(40s));
    EXPECT_GT(*seen_timeout, std::chrono::milliseconds(30s));
  }
  auto streamed = client.request("a").streaming(true).response_get();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_FALSE(seen_timeout);
  EXPECT_TRUE(streamed->body_deadline);
}

TEST(Sending, SpentBudgetTimesOutAtOnce) {
  Recorder server;
  Traced op(0s);
  auto client = make(server.origin());
  auto whole = client.request("a").response_get();
  ASSERT_FALSE(whole.has_value());
  const auto* http = whole.error().find<net::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->timeout);
  auto streamed = client.request("a").streaming(true).response_get();
  ASSERT_FALSE(streamed.has_value());
  const auto* typed = streamed.error().find<ProviderError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->text(), "Request timed out — check your network connection and try again.");
  EXPECT_TRUE(server.seen().empty());
}

TEST(Sending, PostRepliesNoteTheServerRetryDelay) {
  Recorder server;
  Traced op(1000s);
  auto client = make(server.origin());
  ASSERT_TRUE(client.request("status/429?retry=7").response_post(kBody).has_value());
  EXPECT_EQ(op.ctx->retry_after, std::chrono::milliseconds(7s));
  ASSERT_TRUE(client.request("status/200").response_post(kBody).has_value());
  EXPECT_EQ(op.ctx->retry_after, std::nullopt);
  op.ctx->retry_after = 5s;
  ASSERT_TRUE(client.request("status/200?retry=9").response_get().has_value());
  EXPECT_EQ(op.ctx->retry_after, std::chrono::milliseconds(5s));
}

// Certificates made once for the suite (see TestPki for what it holds).
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fakes::TestPki();
    ASSERT_TRUE(pki_->made());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::filesystem::path file(const char* name) { return pki_->file(name); }

  // Serves "/" over TLS, asking for a client certificate of the CA when `mutual`.
  struct TlsServer {
    explicit TlsServer(bool mutual)
        : server(*pki_, mutual, [](httplib::Server& s, const base::CancellationToken&) {
            s.Get("/",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
          }) {}
    std::string origin() const { return server.origin(); }
    fakes::TlsLoopbackServer server;
  };

  static base::Result<int> get(const TlsServer& server, std::optional<TlsConfig> tls) {
    auto client = NUVEX_TRY(ApiClient::new_with_tls(server.origin(), {}, std::move(tls)));
    auto response = NUVEX_TRY(client.request("/").response_get());
    return response.status;
  }

  static fakes::TestPki* pki_;
};
fakes::TestPki* Pki::pki_ = nullptr;

TEST_F(Pki, ExtraCaIsTrustedBesideTheSystemStore) {
  TlsServer server(false);
  EXPECT_FALSE(get(server, std::nullopt).has_value());
  EXPECT_FALSE(get(server, TlsConfig{}.with_ca_cert(file("other.pem"))).has_value());
  // The CA sits second in the bundle: every certificate of it is added.
  EXPECT_EQ(get(server, TlsConfig{}.with_ca_cert(file("bundle.pem"))).value_or(0), 200);
  EXPECT_FALSE(get(server, TlsConfig{}.with_ca_cert(file("junk.txt"))).has_value());  // adds nothing
}

TEST_F(Pki, ClientIdentityAnswersMutualTls) {
  TlsServer server(true);
  const auto trusted = TlsConfig{}.with_ca_cert(file("ca.pem"));
  EXPECT_FALSE(get(server, trusted).has_value());
  EXPECT_EQ(get(server, trusted.with_client_cert_and_key(file("client.pem"), file("client.key"))).value_or(0), 200);
}

TEST_F(Pki, UnreadableOrInvalidMaterialFailsCreation) {
  auto message = [](TlsConfig tls) {
    auto c = ApiClient::new_with_tls("https://127.0.0.1:1", {}, std::move(tls));
    return c ? std::string("<built>") : c.error().full_message();
  };
  EXPECT_TRUE(message(TlsConfig{}.with_ca_cert(file("missing.pem"))).starts_with("Failed to read CA certificate: "));
  EXPECT_TRUE(message(TlsConfig{}.with_client_cert_and_key(file("missing.pem"), file("client.key")))
                  .starts_with("Failed to read client certificate: "));
  EXPECT_TRUE(message(TlsConfig{}.with_client_cert_and_key(file("client.pem"), file("missing.key")))
                  .starts_with("Failed to read client private key: "));
  EXPECT_TRUE(message(TlsConfig{}.with_client_cert_and_key(file("junk.txt"), file("junk.txt")))
                  .starts_with("Failed to create identity from cert and key: "));
  EXPECT_EQ(message(TlsConfig{}.with_ca_cert(file("junk.txt"))), "<built>");
  EXPECT_TRUE(ApiClient::http_client(TlsConfig{}.with_ca_cert(file("bundle.pem"))).has_value());
}

}  // namespace
}  // namespace nuvex::providers
