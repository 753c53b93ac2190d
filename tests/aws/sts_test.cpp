#include "aws/sts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/time.hpp"

namespace nuvex::aws {
namespace {

std::string reply(std::string_view credentials, std::string_view action = "AssumeRole") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<{0}Result><AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn></AssumedRoleUser>"
      "<Credentials>{1}</Credentials></{0}Result><ResponseMetadata><RequestId>x</RequestId></ResponseMetadata>"
      "</{0}Response>",
      action, credentials);
}

constexpr std::string_view kGood =
    "<AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>s&amp;cret</SecretAccessKey>"
    "<SessionToken><![CDATA[tok+/=]]></SessionToken><Expiration>2030-05-06T07:08:09.123Z</Expiration>";

TEST(AwsStsReply, CredentialsAreReadFromTheActionsOwnResult) {
  auto c = read_sts_reply(200, reply(kGood), "AssumeRole");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIA1");
  EXPECT_EQ(c->secret_access_key, "s&cret");
  EXPECT_EQ(c->session_token, "tok+/=");
  EXPECT_EQ(c->expiration, *base::parse_rfc3339("2030-05-06T07:08:09.123Z"));
  // A year past the clock's reads as its last second instead of failing the chain.
  auto far = read_sts_reply(
      200,
      reply("<AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
            "<Expiration>2999-01-01T00:00:00Z</Expiration>"),
      "AssumeRole");
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->expiration, *base::parse_rfc3339_clamped("2999-01-01T00:00:00Z"));
  // A namespace prefix names the same elements.
  auto prefixed = read_sts_reply(
      200,
      "<s:AssumeRoleResponse xmlns:s=\"https://sts.amazonaws.com/doc/2011-06-15/\"><s:AssumeRoleResult><s:Credentials>"
      "<s:AccessKeyId>A</s:AccessKeyId><s:SecretAccessKey>S</s:SecretAccessKey><s:SessionToken>T</s:SessionToken>"
      "<s:Expiration>2030-01-01T00:00:00Z</s:Expiration></s:Credentials></s:AssumeRoleResult></s:AssumeRoleResponse>",
      "AssumeRole");
  ASSERT_TRUE(prefixed) << prefixed.error().message();
  EXPECT_EQ(prefixed->session_token, "T");
}

TEST(AwsStsReply, AnythingButOneWholeCredentialSetIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"not xml at all", "not XML"},
      {reply(kGood).substr(0, 200), "not XML"},
      {reply(kGood, "AssumeRoleWithWebIdentity"), "the root element is <AssumeRoleWithWebIdentityResponse>"},
      {reply(kGood) + "<AssumeRoleResponse/>", "more than one root element"},
      {reply("<AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><Expiration>2030-01-01T00:00:00Z</Expiration>"),
       "no <SessionToken> in <Credentials>"},
      {reply(std::string(kGood) + "<AccessKeyId>B</AccessKeyId>"), "<AccessKeyId> is given twice in <Credentials>"},
      {reply("<AccessKeyId><b>A</b></AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
             "<Expiration>2030-01-01T00:00:00Z</Expiration>"),
       "<AccessKeyId> holds elements, not text"},
      {reply("<AccessKeyId> </AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
             "<Expiration>2030-01-01T00:00:00Z</Expiration>"),
       "the credentials are empty"},
      {reply("<AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
             "<Expiration>tomorrow</Expiration>"),
       "Expiration is not an RFC 3339 time: tomorrow"},
  };
  for (const auto& [body, expected] : cases) {
    auto r = read_sts_reply(200, body, "AssumeRole");
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("answered no credentials: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(expected), std::string::npos) << r.error().message();
  }
}

TEST(AwsStsReply, ARefusalGivesTheServicesCodeAndMessage) {
  EXPECT_EQ(read_sts_reply(403,
                           "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message>"
                           "</Error><RequestId>x</RequestId></ErrorResponse>",
                           "AssumeRole")
                .error()
                .message(),
            "answered status 403 Forbidden: AccessDenied: not allowed");
  EXPECT_EQ(read_sts_reply(503, "<html>busy</html>", "AssumeRole").error().message(),
            "answered status 503 Service Unavailable");
  // A success status with an error document is still no credentials.
  EXPECT_FALSE(read_sts_reply(200, "<ErrorResponse><Error><Code>X</Code></Error></ErrorResponse>", "AssumeRole"));
}

TEST(AwsStsEndpoint, RegionalUnlessNoRegionOrASettingNamesOne) {
  const auto env = [](std::map<std::string, std::string, std::less<>> vars) {
    return Environment([vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  };
  auto regional = sts_endpoint(env({}), "eu-central-1");
  EXPECT_EQ(regional->url, "https://sts.eu-central-1.amazonaws.com");
  EXPECT_EQ(regional->region, "eu-central-1");
  EXPECT_EQ(sts_endpoint(env({}), "cn-north-1")->url, "https://sts.cn-north-1.amazonaws.com.cn");
  auto global = sts_endpoint(env({}), std::nullopt);
  EXPECT_EQ(global->url, "https://sts.amazonaws.com");
  EXPECT_EQ(global->region, "us-east-1");
  EXPECT_EQ(sts_endpoint(env({{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9/"}}), "us-west-2")->url, "http://127.0.0.1:9");
  EXPECT_FALSE(sts_endpoint(env({{"AWS_ENDPOINT_URL_STS", "http://sts.example"}}), "us-west-2"));
}

}  // namespace
}  // namespace nuvex::aws
