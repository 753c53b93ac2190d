#include "aws/credentials.hpp"

#include <gtest/gtest.h>

#include <map>

#include "aws/config_files.hpp"
#include "aws/endpoint.hpp"
#include "base/time.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::aws {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

struct Fixture {
  fakes::TempDir dir{"nuvex-aws"};
  Vars vars;

  Fixture() {
    vars["HOME"] = dir.path().string();
    vars["AWS_CONFIG_FILE"] = (dir / "config").string();
    vars["AWS_SHARED_CREDENTIALS_FILE"] = (dir / "credentials").string();
  }
  Environment env() const {
    return Environment([vars = vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  ChainOptions options() const { return ChainOptions{.env = env()}; }
  void config(std::string_view text) { fakes::write_file(dir / "config", text); }
  void credentials(std::string_view text) { fakes::write_file(dir / "credentials", text); }
};

TEST(AwsConfigFiles, ProfilesSsoSessionsAndPrecedence) {
  Fixture f;
  f.config(
      "# comment\n[default]\nregion = eu-west-1 ; inline\n[profile dev]\nregion=us-east-2\ns3 =\n  max = 10\n"
      "[sso-session corp]\nsso_region = us-east-1\n[services x]\nanything = goes\n[other]\nignored = yes\n");
  f.credentials("[dev]\nregion = ap-south-1\naws_access_key_id = AK\n");
  auto files = load_profile_files(f.env());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(section_value(files->profile("default"), "region"), "eu-west-1");
  EXPECT_EQ(section_value(files->profile("dev"), "region"), "ap-south-1");
  EXPECT_EQ(section_value(files->profile("dev"), "s3.max"), "10");
  EXPECT_EQ(section_value(files->sso_session("corp"), "sso_region"), "us-east-1");
  EXPECT_EQ(files->profile("other"), nullptr);
}

TEST(AwsConfigFiles, MalformedFilesAreRefusedWithTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"[default]\nregion = a\nregion = b\n", "config:3: key region is given twice in [default]"},
      {"[default\n", "config:1: section header is not closed"},
      {"region = a\n", "config:1: a setting before any section header"},
      {"[default]\njust words\n", "config:2: expected key = value"},
  };
  for (const auto& [text, expected] : cases) {
    ProfileFiles files;
    auto r = parse_profile_file(text, FileKind::Config, "config", files);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find(expected), std::string::npos) << r.error().message();
  }
  // A missing file is no error.
  Fixture f;
  EXPECT_TRUE(load_profile_files(f.env()));
}

TEST(AwsCredentials, EnvironmentThenStaticProfileKeys) {
  Fixture f;
  f.credentials("[default]\naws_access_key_id = PK\naws_secret_access_key = PS\naws_session_token = PT\n");
  auto from_profile = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(from_profile) << from_profile.error().message();
  EXPECT_EQ(from_profile->access_key_id, "PK");
  EXPECT_EQ(from_profile->session_token, "PT");

  f.vars["AWS_ACCESS_KEY_ID"] = "EK";
  f.vars["AWS_SECRET_ACCESS_KEY"] = "ES";
  f.vars["AWS_SECURITY_TOKEN"] = "ET";
  auto from_env = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key_id, "EK");
  EXPECT_EQ(from_env->session_token, "ET");
}

TEST(AwsCredentials, UnusableProfilesFailWithTheirReason) {
  Fixture f;
  f.config("[profile r]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n");
  f.vars["AWS_PROFILE"] = "r";
  auto r = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "profile r uses role_arn; assume-role profiles are not supported here: use credential_process or SSO");

  f.vars["AWS_PROFILE"] = "missing";
  r = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("profile missing is in neither"), std::string::npos);

  f.vars.erase("AWS_PROFILE");
  r = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no AWS credentials found"), std::string::npos);
}

TEST(AwsCredentials, ProcessOutputIsReadAsVersionOneJson) {
  auto ok = parse_process_output(
      R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T","Expiration":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expiration, *base::parse_rfc3339("2030-01-01T00:00:00Z"));
  for (const char* bad : {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})", R"({"Version":1,"AccessKeyId":"A"})",
                          R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})", "not json"})
    EXPECT_FALSE(parse_process_output(bad)) << bad;
}

// The credential_process script counts its runs, so the test sees when the
// cache asks again.
TEST(AwsCredentials, CredentialProcessIsCachedUntilFiveMinutesBeforeExpiry) {
  Fixture f;
  const auto script = f.dir / "creds.sh";
  const auto runs = f.dir / "runs";
  fakes::write_file(script,
                    "#!/bin/sh\necho x >> '" + runs.string() +
                        "'\nprintf '{\"Version\":1,\"AccessKeyId\":\"PA\",\"SecretAccessKey\":\"PS\",\"SessionToken\":"
                        "\"PT\",\"Expiration\":\"2030-01-01T00:10:00Z\"}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  f.config("[default]\ncredential_process = " + script.string() + " --flag\n");
  auto now = *base::parse_rfc3339("2030-01-01T00:00:00Z");
  auto options = f.options();
  options.now = [&now] { return now; };
  CredentialsProvider provider(options);
  auto count = [&] { return std::ranges::count(fakes::read_file(runs), '\n'); };

  auto first = provider.credentials();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->access_key_id, "PA");
  ASSERT_TRUE(provider.credentials());
  EXPECT_EQ(count(), 1);
  now += std::chrono::minutes(5) + std::chrono::seconds(1);  // 4:59 before expiry
  ASSERT_TRUE(provider.credentials());
  EXPECT_EQ(count(), 2);
}

TEST(AwsCredentials, FailingCredentialProcessSaysWhy) {
  Fixture f;
  f.config("[default]\ncredential_process = echo denied >&2; exit 3\n");
  auto r = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("credential_process of profile default failed"), std::string::npos);
  EXPECT_NE(r.error().message().find("denied"), std::string::npos) << r.error().message();
}

TEST(AwsCredentials, SsoTokenCacheBuysRoleCredentialsFromThePortal) {
  Fixture f;
  fakes::RecordingServer portal([](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.get_header_value("x-amz-sso_bearer_token") != "cached-token") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"roleCredentials":{"accessKeyId":"SA","secretAccessKey":"SS","sessionToken":"ST",)"
                    R"("expiration":1893456000000}})",
                    "application/json");
  });
  f.vars["AWS_ENDPOINT_URL_SSO"] = portal.origin();
  f.config(
      "[profile sso]\nsso_session = corp\nsso_account_id = 1234\nsso_role_name = Dev Role\n"
      "[sso-session corp]\nsso_region = us-east-1\nsso_start_url = https://corp.example/start\n");
  f.vars["AWS_PROFILE"] = "sso";
  const auto cache = f.dir / ".aws/sso/cache" / sso_cache_file_name("corp");
  fakes::write_file(cache, R"({"accessToken":"cached-token","expiresAt":"2099-01-01T00:00:00Z"})");

  auto c = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "SA");
  EXPECT_EQ(c->expiration, std::chrono::system_clock::time_point(std::chrono::milliseconds(1893456000000)));
  const auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/federation/credentials?account_id=1234&role_name=Dev%20Role");

  fakes::write_file(cache, R"({"accessToken":"cached-token","expiresAt":"2001-01-01T00:00:00Z"})");
  auto expired = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message().find("has expired: run 'aws sso login --profile sso'"), std::string::npos);
}

TEST(AwsCredentials, InstanceMetadataIsAskedOnlyWhenSwitchedOn) {
  Fixture f;
  fakes::RecordingServer imds([](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.method == "PUT") return res.set_content("imds-token", "text/plain");
    if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-token") {
      res.status = 401;
      return;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/") return res.set_content("role\n", "text/plain");
    res.set_content(R"({"Code":"Success","AccessKeyId":"IA","SecretAccessKey":"IS","Token":"IT",)"
                    R"("Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  f.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.origin();
  EXPECT_FALSE(resolve_credentials(f.options(), net::HttpClient()));
  EXPECT_TRUE(imds.seen().empty());

  f.vars["NUVEX_AWS_INSTANCE_METADATA"] = "true";
  auto c = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->session_token, "IT");
  EXPECT_EQ(imds.seen().size(), 3u);

  f.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://metadata.example";
  auto refused = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("plain http only on the loopback"), std::string::npos);
}

TEST(AwsRegion, EnvironmentBeforeProfileAndHostileValuesRefused) {
  Fixture f;
  f.config("[profile p]\nregion = eu-north-1\n");
  EXPECT_EQ(*resolve_region(f.env(), "p"), "eu-north-1");
  EXPECT_EQ(*resolve_region(f.env(), "default"), std::nullopt);
  f.vars["AWS_DEFAULT_REGION"] = "us-west-1";
  EXPECT_EQ(*resolve_region(f.env(), "p"), "us-west-1");
  f.vars["AWS_REGION"] = "evil.example/#";
  EXPECT_FALSE(resolve_region(f.env(), "p"));
}

TEST(AwsEndpoint, SettingsMayUsePlainHttpOnlyOnLoopback) {
  EXPECT_EQ(*checked_endpoint("http://127.0.0.1:99/", "X"), "http://127.0.0.1:99");
  EXPECT_EQ(*checked_endpoint("https://bedrock.example", "X"), "https://bedrock.example");
  EXPECT_FALSE(checked_endpoint("http://bedrock.example", "X"));
  EXPECT_FALSE(checked_endpoint("ftp://x", "X"));
  Fixture f;
  EXPECT_EQ(*service_endpoint(f.env(), "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://bedrock-runtime.{region}.amazonaws.com",
                              "eu-west-3"),
            "https://bedrock-runtime.eu-west-3.amazonaws.com");
  f.vars["AWS_ENDPOINT_URL"] = "http://localhost:1";
  EXPECT_EQ(*service_endpoint(f.env(), "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://x.{region}", "r"), "http://localhost:1");
}

}  // namespace
}  // namespace nuvex::aws
