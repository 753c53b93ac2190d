#include "aws/credentials.hpp"

#include <gtest/gtest.h>

#include <map>

#include "aws/config_files.hpp"
#include "aws/endpoint.hpp"
#include "base/time.hpp"
#include "fakes/fake_aws.hpp"
#include "fakes/free_port.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"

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
    // The chain ends at instance metadata: here a closed loopback port, never
    // the link-local address.
    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(fakes::free_port());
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
  f.vars["AWS_PROFILE"] = "missing";
  auto r = resolve_credentials(f.options(), net::HttpClient());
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
  // A year past the clock's reads as its last second instead of failing the chain.
  auto far = parse_process_output(
      R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->expiration, *base::parse_rfc3339_clamped("2999-01-01T00:00:00Z"));
  EXPECT_GT(*far->expiration, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 200));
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

// Instance metadata and the container endpoint in one loopback server: IMDSv2
// (a session token, then the role's name, then its keys) and a container path
// that wants its authorization token. Both hand out `keys`.
class MetadataFake {
 public:
  explicit MetadataFake(fakes::AwsKeys keys = {"IA", "IS", "IT"})
      : keys_(std::move(keys)), server_([this](const httplib::Request& req, httplib::Response& res, const auto&) {
          answer(req, res);
        }) {}
  std::string origin() const { return server_.origin(); }
  std::vector<fakes::SeenRequest> seen() { return server_.seen(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) const {
    const std::string json = base::Json{{"AccessKeyId", keys_.access_key_id},
                                        {"SecretAccessKey", keys_.secret_access_key},
                                        {"Token", keys_.session_token.value_or("")},
                                        // Past the clock's years: read as never running out.
                                        {"Expiration", "2999-01-01T00:00:00Z"}}
                                 .dump();
    if (req.path == "/v2/credentials/task") {
      if (req.get_header_value("Authorization") != "container-token") res.status = 401;
      else res.set_content(json, "application/json");
      return;
    }
    if (req.method == "PUT") {
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) res.status = 400;
      else res.set_content("imds-token", "text/plain");
      return;
    }
    if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-token") {
      res.status = 401;
      return;
    }
    if (req.path == "/latest/meta-data/iam/security-credentials/") return res.set_content("role\n", "text/plain");
    if (req.path == "/latest/meta-data/iam/security-credentials/role") return res.set_content(json, "application/json");
    res.status = 404;
  }

  fakes::AwsKeys keys_;
  fakes::RecordingServer server_;
};

TEST(AwsCredentials, InstanceMetadataIsAskedLastUnlessSwitchedOff) {
  Fixture f;
  auto closed = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("no AWS credentials found"), std::string::npos);
  EXPECT_NE(closed.error().message().find("(instance metadata: "), std::string::npos) << closed.error().message();

  MetadataFake imds;
  f.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.origin();
  auto c = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "IA");
  EXPECT_EQ(c->session_token, "IT");
  const auto seen = imds.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/latest/api/token");

  // Anything earlier in the chain is taken without asking.
  f.credentials("[default]\naws_access_key_id = PK\naws_secret_access_key = PS\n");
  ASSERT_EQ(resolve_credentials(f.options(), net::HttpClient())->access_key_id, "PK");
  f.credentials("");

  for (const auto& [name, value] : {std::pair{"AWS_EC2_METADATA_DISABLED", "TRUE"},
                                    std::pair{"NUVEX_AWS_INSTANCE_METADATA", "false"}}) {
    const Vars on = f.vars;
    f.vars[name] = value;
    auto r = resolve_credentials(f.options(), net::HttpClient());
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find("no AWS credentials found"), std::string::npos);
    EXPECT_EQ(r.error().message().find("instance metadata"), std::string::npos) << r.error().message();
    f.vars = on;
  }
  EXPECT_EQ(imds.seen().size(), 3u) << "switched off, nothing is asked";

  f.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://metadata.example";
  auto refused = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("plain http only on the loopback"), std::string::npos);
}

TEST(AwsCredentials, TheContainerEndpointIsAskedWhereTheContainerNamesOne) {
  Fixture f;
  MetadataFake metadata({"CA", "CS", "CT"});
  fakes::write_file(f.dir / "auth", "container-token\n");
  f.vars["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/task";
  f.vars["NUVEX_AWS_CONTAINER_HOST"] = metadata.origin();
  f.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = (f.dir / "auth").string();
  // Switching off instance metadata leaves the container's own endpoint.
  f.vars["AWS_EC2_METADATA_DISABLED"] = "true";
  auto c = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "CA");
  EXPECT_EQ(c->session_token, "CT");

  const Vars relative = f.vars;
  f.vars.erase("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  f.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = metadata.origin() + "/v2/credentials/task";
  f.vars.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  f.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "container-token";
  auto full = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(metadata.seen().size(), 2u);
  f.vars = relative;

  f.vars["NUVEX_AWS_INSTANCE_METADATA"] = "false";
  EXPECT_FALSE(resolve_credentials(f.options(), net::HttpClient()));
  EXPECT_EQ(metadata.seen().size(), 2u);

  f.vars.erase("NUVEX_AWS_INSTANCE_METADATA");
  f.vars["NUVEX_AWS_CONTAINER_HOST"] = "http://169.254.170.99";
  auto refused = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("NUVEX_AWS_CONTAINER_HOST may use plain http only"), std::string::npos)
      << refused.error().message();
}

// The caller whose keys sign AssumeRole, and the role handed back.
const fakes::AwsKeys kCaller{"AKIDCALLER", "caller/secret", std::nullopt};
const fakes::AwsKeys kRole{"ASIAROLE", "role/secret", "role-session-token"};

std::vector<std::pair<std::string, std::string>> form(const fakes::SeenRequest& request) {
  return net::parse_form_query(request.body);
}

std::string field(const fakes::SeenRequest& request, const std::string& name) {
  for (const auto& [n, v] : form(request))
    if (n == name) return v;
  return "<absent>";
}

TEST(AwsAssumeRole, SourceProfileKeysSignTheCallAndTheRoleIsKeptUntilItsExpiry) {
  Fixture f;
  fakes::FakeAws sts("eu-west-1");
  sts.admit_sts_caller(kCaller);
  sts.reply("AssumeRole", fakes::FakeAws::sts_credentials("AssumeRole", kRole, "2030-01-01T01:00:00Z"));
  f.vars["AWS_ENDPOINT_URL_STS"] = sts.origin();
  f.vars["AWS_PROFILE"] = "dev";
  f.config(
      "[profile dev]\nregion = eu-west-1\nrole_arn = arn:aws:iam::123456789012:role/dev\nsource_profile = base\n"
      "role_session_name = alice\nexternal_id = ext-7\nduration_seconds = 1800\n");
  f.credentials("[base]\naws_access_key_id = AKIDCALLER\naws_secret_access_key = caller/secret\n");
  auto now = *base::parse_rfc3339("2030-01-01T00:00:00Z");
  auto options = f.options();
  options.now = [&now] { return now; };
  CredentialsProvider provider(options);

  auto first = provider.credentials();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->access_key_id, "ASIAROLE");
  EXPECT_EQ(first->secret_access_key, "role/secret");
  EXPECT_EQ(first->session_token, "role-session-token");
  EXPECT_EQ(first->expiration, *base::parse_rfc3339("2030-01-01T01:00:00Z"));
  ASSERT_TRUE(sts.signature_failures().empty()) << sts.signature_failures().front();
  auto seen = sts.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_NE(seen[0].header("Authorization").find("Credential=AKIDCALLER/"), std::string::npos);
  EXPECT_EQ(form(seen[0]), (std::vector<std::pair<std::string, std::string>>{
                               {"Action", "AssumeRole"},
                               {"Version", "2011-06-15"},
                               {"RoleArn", "arn:aws:iam::123456789012:role/dev"},
                               {"RoleSessionName", "alice"},
                               {"DurationSeconds", "1800"},
                               {"ExternalId", "ext-7"}}));

  ASSERT_TRUE(provider.credentials());
  now += std::chrono::minutes(55) - std::chrono::seconds(1);
  ASSERT_TRUE(provider.credentials());
  EXPECT_EQ(sts.seen().size(), 1u) << "kept while more than five minutes are left";
  now += std::chrono::seconds(2);
  ASSERT_TRUE(provider.credentials());
  EXPECT_EQ(sts.seen().size(), 2u) << "assumed again once fewer are";
}

TEST(AwsAssumeRole, EachCredentialSourceAndAChainOfRolesSignsTheCall) {
  const std::string top = "arn:aws:iam::1:role/top";
  struct Case {
    const char* name;
    std::string config;
    Vars vars;
  };
  MetadataFake metadata(kCaller);
  const Case cases[] = {
      {"the environment, chosen by AWS_PROFILE",
       "[profile p]\nrole_arn = " + top + "\ncredential_source = Environment\n",
       {{"AWS_PROFILE", "p"}, {"AWS_ACCESS_KEY_ID", "AKIDCALLER"}, {"AWS_SECRET_ACCESS_KEY", "caller/secret"}}},
      {"instance metadata", "[default]\nrole_arn = " + top + "\ncredential_source = Ec2InstanceMetadata\n",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.origin()}}},
      {"the container", "[default]\nrole_arn = " + top + "\ncredential_source = EcsContainer\n",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
        {"NUVEX_AWS_CONTAINER_HOST", metadata.origin()},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token"}}},
      {"its own keys", "[default]\nrole_arn = " + top + "\nsource_profile = default\n"
                       "aws_access_key_id = AKIDCALLER\naws_secret_access_key = caller/secret\n",
       {}},
      {"a role assumed first",
       "[default]\nrole_arn = " + top + "\nsource_profile = mid\n[profile mid]\nrole_arn = arn:aws:iam::1:role/mid\n"
       "source_profile = base\n[profile base]\naws_access_key_id = AKIDCALLER\naws_secret_access_key = caller/secret\n",
       {}},
  };
  const fakes::AwsKeys mid{"ASIAMID", "mid/secret", "mid-token"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fakes::FakeAws sts;
    sts.admit_sts_caller(kCaller);
    sts.admit_sts_caller(mid);
    const bool chained = c.config.find("mid") != std::string::npos;
    if (chained) sts.reply("AssumeRole", fakes::FakeAws::sts_credentials("AssumeRole", mid, "2099-01-01T00:00:00Z"));
    sts.reply("AssumeRole", fakes::FakeAws::sts_credentials("AssumeRole", kRole, "2099-01-01T00:00:00Z"));
    f.vars["AWS_ENDPOINT_URL_STS"] = sts.origin();
    f.vars["AWS_REGION"] = "us-east-1";
    for (const auto& [n, v] : c.vars) f.vars[n] = v;
    f.config(c.config);
    auto r = resolve_credentials(f.options(), net::HttpClient());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIAROLE");
    ASSERT_TRUE(sts.signature_failures().empty()) << sts.signature_failures().front();
    const auto seen = sts.seen();
    ASSERT_EQ(seen.size(), chained ? 2u : 1u);
    if (chained) {
      EXPECT_EQ(field(seen[0], "RoleArn"), "arn:aws:iam::1:role/mid");
      EXPECT_NE(seen[0].header("Authorization").find("Credential=AKIDCALLER/"), std::string::npos);
      EXPECT_NE(seen[1].header("Authorization").find("Credential=ASIAMID/"), std::string::npos);
    } else {
      EXPECT_NE(seen[0].header("Authorization").find("Credential=AKIDCALLER/"), std::string::npos);
    }
    EXPECT_EQ(field(seen.back(), "RoleArn"), top);
    EXPECT_TRUE(field(seen.back(), "RoleSessionName").starts_with("nuvex-"));
  }

  // Unless a profile is chosen, the environment's keys come first.
  Fixture f;
  f.config("[default]\nrole_arn = " + top + "\ncredential_source = Environment\n");
  f.vars["AWS_ACCESS_KEY_ID"] = "EK";
  f.vars["AWS_SECRET_ACCESS_KEY"] = "ES";
  EXPECT_EQ(resolve_credentials(f.options(), net::HttpClient())->access_key_id, "EK");
}

TEST(AwsAssumeRole, MisconfiguredRoleProfilesSayWhyWithoutCallingTheService) {
  const std::string role = "role_arn = arn:aws:iam::1:role/r\n";
  const std::string keys = "aws_access_key_id = A\naws_secret_access_key = S\n";
  struct Case {
    std::string config;
    Vars vars;
    const char* expected;
  };
  const Case cases[] = {
      {"[default]\n" + role, {}, "profile default has role_arn but no source_profile, credential_source or"},
      {"[default]\n" + role + "source_profile = b\ncredential_source = Environment\n[profile b]\n" + keys, {},
       "may name only one of source_profile, credential_source and web_identity_token_file"},
      {"[default]\n" + role + "source_profile = b\nmfa_serial = arn:aws:iam::1:mfa/me\n[profile b]\n" + keys, {},
       "asks for an MFA code (mfa_serial)"},
      {"[default]\n" + role + "credential_source = Ec2\n", {}, "has credential_source Ec2: expected Environment, "},
      {"[default]\n" + role + "credential_source = Environment\n", {}, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set"},
      {"[default]\n" + role + "credential_source = Ec2InstanceMetadata\n", {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "which AWS_EC2_METADATA_DISABLED or NUVEX_AWS_INSTANCE_METADATA switches off"},
      {"[default]\n" + role + "credential_source = EcsContainer\n", {},
       "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"},
      {"[default]\n" + role + "source_profile = gone\n", {}, "names source_profile gone, which is in neither"},
      {"[default]\n" + role + "source_profile = default\n", {}, "names itself as source_profile but has no"},
      {"[default]\n" + role + "source_profile = b\n[profile b]\n" + role + "source_profile = c\n[profile c]\n" + role +
           "source_profile = b\n",
       {}, "the source_profile settings form a loop: default -> b -> c -> b"},
      {"[default]\n" + role + "source_profile = b\n[profile b]\nregion = us-east-1\n", {},
       "source_profile b of profile default gives no credentials"},
      {"[default]\n" + role + "source_profile = b\nduration_seconds = 60\n[profile b]\n" + keys, {},
       "has duration_seconds 60: expected a whole number of seconds from 900 to 43200"},
      {"[default]\n" + role + "source_profile = b\nrole_session_name = a b\n[profile b]\n" + keys, {},
       "role session name must be 2 to 64 of letters"},
  };
  fakes::FakeAws sts;
  for (const auto& c : cases) {
    Fixture f;
    f.vars["AWS_ENDPOINT_URL_STS"] = sts.origin();
    for (const auto& [n, v] : c.vars) f.vars[n] = v;
    f.config(c.config);
    auto r = resolve_credentials(f.options(), net::HttpClient());
    ASSERT_FALSE(r) << c.config;
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(sts.seen().empty());
}

TEST(AwsWebIdentity, TheTokenFileIsReadAgainEachTimeAndSentUnsigned) {
  Fixture f;
  fakes::FakeAws sts("us-west-2");
  sts.reply("AssumeRoleWithWebIdentity",
            fakes::FakeAws::sts_credentials("AssumeRoleWithWebIdentity", kRole, "2099-01-01T00:00:00Z"));
  const auto token_file = f.dir / "token";
  fakes::write_file(token_file, "jwt-one\n");
  f.vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file.string();
  f.vars["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  f.vars["AWS_ROLE_SESSION_NAME"] = "pod-7";
  f.vars["AWS_REGION"] = "us-west-2";
  f.vars["AWS_ENDPOINT_URL_STS"] = sts.origin();

  auto c = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAROLE");
  EXPECT_EQ(c->session_token, "role-session-token");
  fakes::write_file(token_file, "jwt-two");
  ASSERT_TRUE(resolve_credentials(f.options(), net::HttpClient()));

  // The same from a profile that names its token file.
  f.vars.erase("AWS_WEB_IDENTITY_TOKEN_FILE");
  f.vars.erase("AWS_ROLE_ARN");
  f.config("[default]\nrole_arn = arn:aws:iam::1:role/from-profile\nweb_identity_token_file = " + token_file.string() +
           "\nrole_session_name = prof\n");
  auto from_profile = resolve_credentials(f.options(), net::HttpClient());
  ASSERT_TRUE(from_profile) << from_profile.error().message();

  const auto seen = sts.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "<absent>");
  EXPECT_EQ(form(seen[0]), (std::vector<std::pair<std::string, std::string>>{
                               {"Action", "AssumeRoleWithWebIdentity"},
                               {"Version", "2011-06-15"},
                               {"RoleArn", "arn:aws:iam::1:role/pod"},
                               {"RoleSessionName", "pod-7"},
                               {"WebIdentityToken", "jwt-one"}}));
  EXPECT_EQ(field(seen[1], "WebIdentityToken"), "jwt-two");
  EXPECT_EQ(field(seen[2], "RoleArn"), "arn:aws:iam::1:role/from-profile");
  EXPECT_EQ(field(seen[2], "RoleSessionName"), "prof");
}

TEST(AwsWebIdentity, FailuresSayWhy) {
  fakes::FakeAws sts;
  sts.reply("AssumeRoleWithWebIdentity", fakes::FakeAws::sts_error(400, "InvalidIdentityToken", "Token is expired"));
  struct Case {
    Vars vars;
    std::string expected;
  };
  Fixture f;
  fakes::write_file(f.dir / "token", "jwt");
  fakes::write_file(f.dir / "blank", " \n");
  const Case cases[] = {
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", (f.dir / "token").string()}},
       "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", (f.dir / "gone").string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}},
       "cannot read the web identity token file " + (f.dir / "gone").string()},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", (f.dir / "blank").string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}},
       "the web identity token file " + (f.dir / "blank").string() + " is empty"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", (f.dir / "token").string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}},
       "STS AssumeRoleWithWebIdentity of role arn:aws:iam::1:role/pod answered status 400 Bad Request: "
       "InvalidIdentityToken: Token is expired"},
  };
  for (const auto& c : cases) {
    const Vars plain = f.vars;
    f.vars["AWS_ENDPOINT_URL_STS"] = sts.origin();
    for (const auto& [n, v] : c.vars) f.vars[n] = v;
    auto r = resolve_credentials(f.options(), net::HttpClient());
    f.vars = plain;
    ASSERT_FALSE(r) << c.expected;
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(sts.seen().size(), 1u);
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
