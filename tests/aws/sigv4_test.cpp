#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/time.hpp"

namespace nuvex::aws {
namespace {

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::chrono::system_clock::time_point at(const char* rfc3339) { return *base::parse_rfc3339(rfc3339); }

std::string header(const net::HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(SigV4, SigningKeyMatchesTheDocumentedDerivation) {
  EXPECT_EQ(base::to_hex(signing_key(kExampleSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, DocumentedListUsersRequestGetsTheDocumentedSignature) {
  net::HttpRequest r{.method = "GET",
                     .url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                                 {"Host", "iam.amazonaws.com"}}};
  ASSERT_TRUE(sign_request(r, {"AKIDEXAMPLE", kExampleSecret, std::nullopt, std::nullopt},
                           {.region = "us-east-1", .service = "iam", .time = at("2015-08-30T12:36:00Z"),
                            .content_sha256_header = false}));
  auto canonical = canonical_request(r, base::sha256_hex(""));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(base::sha256_hex(canonical->text), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(header(r, "X-Amz-Date"), "20150830T123600Z");
}

TEST(SigV4, ModelIdColonIsEncodedAgainInTheCanonicalUri) {
  EXPECT_EQ(canonical_uri("/model/us.anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream"),
            "/model/us.anthropic.claude-sonnet-4-5-20250929-v1%253A0/converse-stream");
  EXPECT_EQ(canonical_uri(""), "/");
  EXPECT_EQ(canonical_uri("/a b/~x"), "/a%20b/~x");
}

TEST(SigV4, CanonicalQueryIsSortedAndStrictlyEncoded) {
  EXPECT_EQ(canonical_query("b=2&a=x%2Fy&a=1&c"), "a=1&a=x%2Fy&b=2&c=");
  EXPECT_EQ(canonical_query(""), "");
}

TEST(SigV4, SessionTokenAndPayloadHashAreSignedAndUnsignableHeadersAreNot) {
  net::HttpRequest r{.method = "POST",
                     .url = "http://127.0.0.1:8080/model/m%3A0/converse",
                     .headers = {{"Content-Type", "application/json"}, {"User-Agent", "x"},
                                 {"agent-session-id", "  s   1 "}},
                     .body = "{}"};
  ASSERT_TRUE(sign_request(r, {"AK", "SK", "TOKEN", std::nullopt},
                           {.region = "us-west-2", .service = "bedrock", .time = at("2026-01-02T03:04:05Z")}));
  EXPECT_EQ(header(r, "Host"), "127.0.0.1:8080");
  EXPECT_EQ(header(r, "X-Amz-Security-Token"), "TOKEN");
  EXPECT_EQ(header(r, "X-Amz-Content-Sha256"), base::sha256_hex("{}"));
  const auto auth = header(r, "Authorization");
  EXPECT_NE(auth.find("Credential=AK/20260102/us-west-2/bedrock/aws4_request"), std::string::npos) << auth;
  EXPECT_NE(auth.find("SignedHeaders=agent-session-id;content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token,"),
            std::string::npos)
      << auth;
  auto canonical = canonical_request(r, base::sha256_hex("{}"));
  ASSERT_TRUE(canonical);
  EXPECT_NE(canonical->text.find("agent-session-id:s 1\n"), std::string::npos) << canonical->text;

  // Signing twice (a retried attempt) replaces the earlier signature rather than adding a second one.
  ASSERT_TRUE(sign_request(r, {"AK", "SK", "TOKEN", std::nullopt},
                           {.region = "us-west-2", .service = "bedrock", .time = at("2026-01-02T03:04:06Z")}));
  EXPECT_EQ(std::ranges::count_if(r.headers, [](const auto& h) { return h.first == "Authorization"; }), 1);
}

TEST(SigV4, BearerReplacesAnyAuthorization) {
  net::HttpRequest r{.headers = {{"authorization", "old"}}};
  apply_bearer(r, "tok");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "Bearer tok");
}

}  // namespace
}  // namespace nuvex::aws
