#include "provider_types/provider_error.hpp"

#include <gtest/gtest.h>

#include "base/deadline.hpp"
#include "net/http_client.hpp"

namespace nuvex::provider_types {
namespace {

using namespace std::chrono_literals;
using Kind = ProviderError::Kind;
using net::HttpError;

struct KindCase {
  ProviderError error;
  Kind kind;
  std::string display;
  std::string telemetry;
};

TEST(ProviderError, EveryKindHasItsDisplayAndTelemetryName) {
  const std::vector<KindCase> cases = {
      {ProviderError::not_configured(), Kind::NotConfigured, "Provider is not configured", "not_configured"},
      {ProviderError::authentication("bad key"), Kind::Authentication, "Authentication error: bad key", "auth"},
      {ProviderError::context_length_exceeded("too long"), Kind::ContextLengthExceeded,
       "Context length exceeded: too long", "context_length"},
      {ProviderError::rate_limit_exceeded("slow down", 5s), Kind::RateLimitExceeded, "Rate limit exceeded: slow down",
       "rate_limit"},
      {ProviderError::server_error("boom"), Kind::ServerError, "Server error: boom", "server"},
      {ProviderError::network_error("reset"), Kind::NetworkError, "Network error: reset", "network"},
      {ProviderError::request_failed("bad"), Kind::RequestFailed, "Request failed: bad", "request"},
      {ProviderError::invalid_value("v"), Kind::InvalidValue, "Invalid value: v", "invalid_value"},
      {ProviderError::execution_error("e"), Kind::ExecutionError, "Execution error: e", "execution"},
      {ProviderError::usage_error("u"), Kind::UsageError, "Usage data error: u", "usage"},
      {ProviderError::not_implemented("n"), Kind::NotImplemented, "Unsupported operation: n", "not_implemented"},
      {ProviderError::endpoint_not_found("/v1"), Kind::EndpointNotFound, "Endpoint not found (404): /v1",
       "endpoint_not_found"},
      {ProviderError::credits_exhausted("empty", "https://top.up"), Kind::CreditsExhausted,
       "Credits exhausted: empty", "credits_exhausted"},
      {ProviderError::refusal("no", "safety"), Kind::Refusal, "Provider refused request: no", "refusal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.telemetry_type(), c.telemetry);
  }
}

TEST(ProviderError, ExtraFieldsTravelButStayOutOfTheDisplay) {
  auto rate = ProviderError::rate_limit_exceeded("slow", 1500ms);
  EXPECT_EQ(rate.retry_delay(), std::chrono::nanoseconds(1500ms));
  EXPECT_EQ(ProviderError::credits_exhausted("d", "https://top.up").top_up_url(), "https://top.up");
  EXPECT_EQ(ProviderError::refusal("d", "cyber").category(), "cyber");
  EXPECT_EQ(ProviderError::refusal("d").category(), std::nullopt);
  // Each extra belongs to its own kind only.
  EXPECT_EQ(ProviderError::refusal("d", "cyber").top_up_url(), std::nullopt);
  EXPECT_EQ(ProviderError::credits_exhausted("d", "https://top.up").category(), std::nullopt);
  // A copy is an equal, independent value.
  ProviderError copy = rate;
  EXPECT_EQ(copy, rate);
  EXPECT_NE(copy, ProviderError::rate_limit_exceeded("slow"));
}

TEST(ProviderError, DebugFormShowsVariantNameAndPayload) {
  EXPECT_EQ(ProviderError::not_configured().debug(), "NotConfigured");
  EXPECT_EQ(ProviderError::server_error("say \"hi\"").debug(), R"(ServerError("say \"hi\""))");
  EXPECT_EQ(ProviderError::rate_limit_exceeded("slow", 1500ms).debug(),
            R"(RateLimitExceeded { details: "slow", retry_delay: Some(1.5s) })");
  EXPECT_EQ(ProviderError::rate_limit_exceeded("slow").debug(),
            R"(RateLimitExceeded { details: "slow", retry_delay: None })");
  EXPECT_EQ(ProviderError::credits_exhausted("d", "u").debug(),
            R"(CreditsExhausted { details: "d", top_up_url: Some("u") })");
  EXPECT_EQ(ProviderError::refusal("d").debug(), R"(Refusal { details: "d", category: None })");
}

TEST(ProviderError, StreamErrors) {
  EXPECT_EQ(ProviderError::stream_decode_error("bad event"),
            ProviderError::network_error("Stream decode error: bad event"));

  const auto provider = ProviderError::context_length_exceeded("x");
  EXPECT_EQ(ProviderError::from_stream_error(provider.into_error()), provider);
  EXPECT_EQ(ProviderError::from_stream_error(provider.into_error().context("while streaming")), provider);

  const auto plain = base::Error("root cause").context("bad chunk");
  EXPECT_EQ(ProviderError::from_stream_error(plain), ProviderError::network_error("Stream decode error: bad chunk"));
  EXPECT_EQ(ProviderError::from_stream_error(plain).silent_for(), std::nullopt);

  // A body that went quiet keeps how long it was quiet, through a context line too.
  const auto quiet = net::silent_body_error("http://127.0.0.1:1/v1/chat", std::chrono::seconds(3)).context("reading");
  const auto stalled = ProviderError::from_stream_error(quiet);
  EXPECT_EQ(stalled.display(), "Network error: Stream decode error: the provider sent nothing more within 3s");
  EXPECT_EQ(stalled.silent_for(), std::optional(std::chrono::seconds(3)));
  EXPECT_EQ(ProviderError::from_error(stalled.into_error()).silent_for(), std::optional(std::chrono::seconds(3)));
}

TEST(ProviderError, IntoErrorCarriesTheValueAndItsDisplay) {
  const auto e = ProviderError::server_error("boom").into_error();
  EXPECT_EQ(e.message(), "Server error: boom");
  ASSERT_NE(e.find<ProviderError>(), nullptr);
  EXPECT_EQ(*e.find<ProviderError>(), ProviderError::server_error("boom"));
}

struct HttpCase {
  std::string name;
  HttpError error;
  ProviderError expected;
};

HttpError http(HttpError::Kind kind, std::optional<std::string> url = std::nullopt, std::optional<int> status = {},
               bool timeout = false, bool connect = false) {
  HttpError e;
  e.kind = kind;
  e.url = std::move(url);
  e.status = status;
  e.timeout = timeout;
  e.connect = connect;
  e.message = "client text";
  return e;
}

TEST(ProviderError, HttpClientErrorsMapToRequestFailedOrNetworkError) {
  using K = HttpError::Kind;
  const std::string advice = " \u2014 check your network connection and try again.";
  const auto timed_out = ProviderError::network_error("Request timed out" + advice);
  const std::vector<HttpCase> cases = {
      {"status with secrets in the url",
       http(K::Status, "https://user:secret@api.example.com/v1/chat?key=abc#frag", 404),
       ProviderError::request_failed(
           "HTTP status error (status: 404 Not Found, url: https://api.example.com/v1/chat)")},
      {"an unparseable url still loses its credentials",
       http(K::Status, "https://u:secret@host:99999/a?k=1", 500),
       ProviderError::request_failed(
           "HTTP status error (status: 500 Internal Server Error, url: https://host:99999/a)")},
      {"status without url", http(K::Status, std::nullopt, 429),
       ProviderError::request_failed("HTTP status error (status: 429 Too Many Requests)")},
      {"builder without url", http(K::Builder), ProviderError::request_failed("Request builder error")},
      {"redirect", http(K::Redirect, "http://h/x"), ProviderError::request_failed("Redirect error (url: http://h/x)")},
      {"body", http(K::Body), ProviderError::request_failed("Request body error")},
      {"decode keeps a non-default port and drops the default one",
       http(K::Decode, "https://h:8443/a?b"),
       ProviderError::request_failed("Response decode error (url: https://h:8443/a)")},
      {"decode with the default port", http(K::Decode, "HTTPS://API.Example.com:443"),
       ProviderError::request_failed("Response decode error (url: https://api.example.com/)")},
      {"upgrade", http(K::Upgrade), ProviderError::request_failed("Request error")},
      {"timeout", http(K::Request, "https://h/", std::nullopt, true), timed_out},
      {"timeout wins over connect and over the kind", http(K::Status, "https://h/", 500, true, true), timed_out},
      {"connect to a non-default port", http(K::Request, "http://user:pw@localhost:8080/v1", {}, false, true),
       ProviderError::network_error("Could not connect to localhost:8080" + advice)},
      {"connect without a port", http(K::Request, "https://api.example.com/v1", {}, false, true),
       ProviderError::network_error("Could not connect to api.example.com" + advice)},
      {"connect to the scheme's default port", http(K::Request, "http://api.example.com:80/", {}, false, true),
       ProviderError::network_error("Could not connect to api.example.com" + advice)},
      {"connect to an IPv6 host", http(K::Request, "http://[::1]:11434/api", {}, false, true),
       ProviderError::network_error("Could not connect to [::1]:11434" + advice)},
      {"connect without url", http(K::Request, std::nullopt, {}, false, true),
       ProviderError::network_error("Could not connect to the provider" + advice)},
      {"other send failure", http(K::Request, "https://h/"), ProviderError::network_error("Network error" + advice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_error_from_http(c.error), c.expected);
    EXPECT_EQ(ProviderError::from_http_error(c.error), c.expected);
  }
}

TEST(ProviderError, FromErrorSearchesTheChainByPassNotByPosition) {
  const auto provider = ProviderError::authentication("expired");
  const auto http_error = http(HttpError::Kind::Status, "https://h/", 500);

  // The provider error wins although the HTTP error sits above it.
  auto both = base::Error::of(http_error, "http").caused_by(provider.into_error()).context("call failed");
  EXPECT_EQ(ProviderError::from_error(both), provider);

  auto only_http = base::Error::of(http_error, "http").caused_by(base::elapsed_error()).context("call failed");
  EXPECT_EQ(ProviderError::from_error(only_http), provider_error_from_http(http_error));

  auto timer = base::elapsed_error().context("waiting for the provider");
  EXPECT_EQ(ProviderError::from_error(timer),
            ProviderError::network_error("Request timed out \u2014 check your network connection and try again."));

  // No typed cause: the whole chain is the text, as a copied message was.
  auto plain = base::Error("disk full").context("could not save");
  EXPECT_EQ(ProviderError::from_error(plain), ProviderError::execution_error("could not save: disk full"));
}

}  // namespace
}  // namespace nuvex::provider_types
