#include "providers/http_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/loopback_server.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::providers {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Kind = ProviderError::Kind;

std::optional<Json> payload(const char* text) { return Json::parse(text); }

struct MapCase {
  int status;
  const char* body;  // nullptr: no payload
  Kind kind;
  std::string text;
};

TEST(MapHttpError, GivesTheKindAndTextOfEachStatus) {
  const std::string url = "https://api.example.com/v1/chat";
  const MapCase cases[] = {
      {401, R"({"error":{"message":"bad key"}})", Kind::Authentication,
       "Authentication failed for " + url + ". Status: 401 Unauthorized. Response: bad key"},
      {403, R"({"message":"forbidden here"})", Kind::Authentication,
       "Authentication failed for " + url + ". Status: 403 Forbidden. Response: forbidden here"},
      {404, R"({"error":{"message":"no such model"}})", Kind::RequestFailed,
       "Resource not found (404) at " + url + ": no such model"},
      {500, nullptr, Kind::ServerError, "Server error (500 Internal Server Error) at " + url + ": "},
      {503, R"({"error":{"message":"overloaded"}})", Kind::ServerError,
       "Server error (503 Service Unavailable) at " + url + ": overloaded"},
      {400, R"({"error":{"message":"bad parameter"}})", Kind::RequestFailed, "Bad request (400): bad parameter"},
      {400, R"({"error":{"code":"CONTEXT_LENGTH_EXCEEDED","message":"nope"}})", Kind::ContextLengthExceeded, "nope"},
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})",
       Kind::ContextLengthExceeded, "This model's maximum context length is 8192 tokens"},
      {400, R"({"error":{"message":"x","n_prompt_tokens":9000,"n_ctx":8192}})", Kind::ContextLengthExceeded, "x"},
      {400, R"({"error":{"message":"x","n_prompt_tokens":9000,"n_ctx":0}})", Kind::RequestFailed, "Bad request (400): x"},
      {413, R"({"error":{"message":"whatever"}})", Kind::ContextLengthExceeded, "whatever"},
      {429, R"({"error":{"message":"slow down"}})", Kind::RateLimitExceeded, "slow down"},
      {402, R"({"error":{"message":"top up"}})", Kind::CreditsExhausted, "top up"},
      {418, R"({"error":{"message":"teapot"}})", Kind::RequestFailed,
       "Request failed with status 418 I'm a teapot at " + url + ": teapot"},
      // Gateways that put a non-text message or none at all: the whole object is shown.
      {502, R"({"error":{"message":{"detail":"upstream"}}})", Kind::ServerError,
       "Server error (502 Bad Gateway) at " + url + R"(: {"error":{"message":{"detail":"upstream"}}})"},
      {400, R"({"error":"boom"})", Kind::RequestFailed, R"(Bad request (400): {"error":"boom"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << (c.body ? c.body : "<none>"));
    const auto e = map_http_error_to_provider_error(c.status, c.body ? payload(c.body) : std::nullopt, url);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_FALSE(e.retry_delay());
    EXPECT_FALSE(e.top_up_url());
  }
}

TEST(ContextLength, RecognisesTheWordingsOfServices) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"This model's maximum context length is 8192 tokens", true},
      {"Please reduce the length of the messages", true},
      {"Please reduce the length", false},
      {"Prompt is too long: 250000 tokens", true},
      {"Request of 20000 bytes is too large for the content-length limit", true},
      {"content-length is too large for this endpoint", false},  // no request/byte word
      {"input tokens exceed the model limit", true},
      {"input tokens exceed the quota", false},
      {"request payload too large", true},
      {"Request body size exceeds 10MB", true},
      {"many-image requests exceed the limit", true},
      {"bad parameter", false},
      {"rate limit exceeded", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_context_length_exceeded(std::nullopt, c.text), c.expected) << c.text;
  EXPECT_TRUE(is_context_length_exceeded(payload(R"({"error":{"n_prompt_tokens":9000.5,"n_ctx":9000}})"), ""));
  EXPECT_FALSE(is_context_length_exceeded(payload(R"({"error":{"n_prompt_tokens":8000,"n_ctx":9000}})"), ""));
  EXPECT_FALSE(is_context_length_exceeded(payload(R"({"error":{"code":42}})"), ""));
}

TEST(RetryAfter, ReadsSecondsAndCapsThem) {
  EXPECT_EQ(parse_retry_after_header("30"), std::chrono::nanoseconds(30s));
  EXPECT_EQ(parse_retry_after_header("+30"), std::chrono::nanoseconds(30s));
  EXPECT_EQ(parse_retry_after_header("7200"), std::chrono::nanoseconds(3600s));
  EXPECT_EQ(parse_retry_after_header("18446744073709551615"), std::chrono::nanoseconds(3600s));
  EXPECT_FALSE(parse_retry_after_header("-30"));
  EXPECT_FALSE(parse_retry_after_header("soon"));
  EXPECT_FALSE(parse_retry_after_header(""));
  EXPECT_EQ(duration_from_finite_secs(12.5), std::chrono::nanoseconds(12500ms));
  EXPECT_EQ(duration_from_finite_secs(0.000000001), std::chrono::nanoseconds(1));
  EXPECT_FALSE(duration_from_finite_secs(-1));
  EXPECT_FALSE(duration_from_finite_secs(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(duration_from_finite_secs(std::numeric_limits<double>::quiet_NaN()));
}

TEST(RetryAfter, ReadsTheThreeHttpDateForms) {
  // 1994-11-06 08:49:27 UTC
  const auto now = std::chrono::system_clock::from_time_t(784111767);
  const auto ten = std::chrono::nanoseconds(10s);
  EXPECT_EQ(detail::retry_after_date("Sun, 06 Nov 1994 08:49:37 GMT", now), ten);
  EXPECT_EQ(detail::retry_after_date("  Sun, 06 Nov 1994 10:49:37 +0200 ", now), ten);
  EXPECT_EQ(detail::retry_after_date("Sunday, 06-Nov-94 08:49:37 GMT", now), ten);
  EXPECT_EQ(detail::retry_after_date("Sun Nov  6 08:49:37 1994", now), ten);
  EXPECT_EQ(detail::retry_after_date("Sun, 06 Nov 1994 08:00:00 GMT", now), std::chrono::nanoseconds(0));
  EXPECT_EQ(detail::retry_after_date("Mon, 07 Nov 1994 08:49:27 GMT", now), std::chrono::nanoseconds(3600s));
  EXPECT_FALSE(detail::retry_after_date("Sun, 06 Nov 1994 08:49:37", now));  // RFC 2822 needs its zone
  EXPECT_FALSE(detail::retry_after_date("yesterday", now));
}

TEST(RetryAfter, PayloadMetadataWinsOverTheHeader) {
  const net::Headers headers{{"Retry-After", " 7 "}};
  EXPECT_EQ(extract_retry_after(headers, payload(R"({"error":{"metadata":{"retry_after_seconds":12.5}}})")),
            std::chrono::nanoseconds(12500ms));
  EXPECT_EQ(extract_retry_after(headers, payload(R"({"error":{"metadata":{"retry_after_seconds":-1}}})")),
            std::chrono::nanoseconds(7s));
  EXPECT_EQ(extract_retry_after({{"retry-after", "7200"}}, std::nullopt), std::chrono::nanoseconds(3600s));
  EXPECT_FALSE(extract_retry_after({{"Retry-After", "7\x01"}}, std::nullopt));
  EXPECT_FALSE(extract_retry_after({}, std::nullopt));
}

TEST(SanitizeUrl, DropsCredentialsAndQueryButKeepsTheFragment) {
  EXPECT_EQ(sanitize_url("https://user:pw@api.example.com/v1/models?key=secret#frag"),
            "https://api.example.com/v1/models#frag");
  EXPECT_EQ(sanitize_url("https://api.example.com/v1"), "https://api.example.com/v1");
  EXPECT_EQ(sanitize_url("not a url"), "not a url");
}

// A server with one route per status, for the body readers.
class ReplyServer : public ::testing::Test {
 protected:
  fakes::LoopbackServer server{[](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
      res.set_content(req.has_param("body") ? req.get_param_value("body") : "", "application/json");
    });
    s.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    s.Get("/hang", [stopping](const httplib::Request&, httplib::Response& res) {
      stopping.wait();
      res.set_content("late", "text/plain");
    });
  }};
  net::HttpClient client;

  net::StreamingResponse get(const std::string& path) {
    auto r = client.send_streaming({.url = server.url(path)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return std::move(*r);
  }
};

TEST_F(ReplyServer, SuccessPassesAndFailuresAreMappedWithTheServerDelay) {
  auto ok = handle_response(get("/status/200?body=%7B%22a%22%3A1%7D"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"], 1);

  auto limited = handle_status(get("/status/429?retry=7&body=%7B%22error%22%3A%7B%22message%22%3A%22slow%22%7D%7D"));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind(), Kind::RateLimitExceeded);
  EXPECT_EQ(limited.error().text(), "slow");
  EXPECT_EQ(limited.error().retry_delay(), std::chrono::nanoseconds(7s));

  auto missing = handle_status(get("/status/404?body=%7B%22error%22%3A%7B%22message%22%3A%22gone%22%7D%7D"));
  ASSERT_FALSE(missing.has_value());
  // The query of the request URL never enters the message.
  EXPECT_EQ(missing.error().text(), "Resource not found (404) at " + server.url("/status/404") + ": gone");

  auto html = handle_status(get("/status/500?body=%3Chtml%3E"));
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().text(), "Server error (500 Internal Server Error) at " + server.url("/status/500") + ": ");

  auto not_json = read_json_response(get("/status/200?body=nope"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind(), Kind::RequestFailed);
  EXPECT_TRUE(not_json.error().text().starts_with("Response body is not valid JSON: "));
}

TEST_F(ReplyServer, BridgeWordingOnlyInDesktopOnlyMode) {
  const std::string path = "/status/401?body=%7B%7D";
  {
    testing::ScopedEnv env("VELMORA_VODEVER_ONLY", "1");
    auto e = handle_status(get(path));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Kind::Authentication);
    EXPECT_EQ(e.error().text(), "Ошибка соединения VelmoRA.");
  }
  for (const char* value : {static_cast<const char*>(nullptr), "true"}) {
    testing::ScopedEnv env("VELMORA_VODEVER_ONLY", value);
    auto e = handle_status(get(path));
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().text().starts_with("Authentication failed for ")) << e.error().text();
  }
}

TEST_F(ReplyServer, BodyLimitIsInclusive) {
  EXPECT_EQ(read_response_body_with_limit(get("/bytes/100"), 100)->size(), 100u);
  auto over = read_response_body_with_limit(get("/bytes/101"), 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Provider response body exceeds the 100 byte limit");
  EXPECT_EQ(read_response_body_with_limit(get("/bytes/0"), 0)->size(), 0u);

  EXPECT_EQ(read_json_response(get("/bytes/16777216")).error().text(), "Response body is not valid JSON: " +
                                                                            base::parse_json("x").error().message());
  EXPECT_EQ(read_json_response(get("/bytes/16777217")).error().text(),
            "Provider response body exceeds the 16777216 byte limit");
  // An error body that cannot be read leaves the status mapping intact.
  EXPECT_FALSE(read_error_body(get("/bytes/16777217")));
}

TEST_F(ReplyServer, DeadlinesBoundTheHeadAndTheBody) {
  const std::string timed_out = "Response body timed out — check your network connection and try again.";
  auto late = set_response_deadline(get("/bytes/10"), base::Clock::now() - 1s);
  EXPECT_EQ(read_response_body_with_limit(std::move(late), 100).error().text(), timed_out);
  EXPECT_EQ(read_json_response(set_response_deadline(get("/bytes/10"), base::Clock::now() - 1s)).error().text(),
            timed_out);

  auto head = http_status::send_bounded(client, {.url = server.url("/hang")}, 50ms);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), Kind::NetworkError);
  EXPECT_EQ(head.error().text(), "Request timed out — check your network connection and try again.");
  // No head for the whole time-out is a silence of that long (whole seconds, rounded up).
  EXPECT_EQ(head.error().silent_for(), std::optional(std::chrono::seconds(1)));

  auto bounded = http_status::send_bounded(client, {.url = server.url("/bytes/3")}, 60s);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_TRUE(bounded->body_deadline.has_value());
  EXPECT_EQ(*read_response_body_with_limit(std::move(*bounded), 10), "xxx");
}

}  // namespace
}  // namespace nuvex::providers
