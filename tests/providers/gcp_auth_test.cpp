// Google credentials: where the search looks and what it refuses, the
// credential file format, the signed service-account assertion checked by a
// loopback token endpoint against the key's public half, and the token cache.

#include "providers/gcp_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/process.hpp"
#include "fakes/fake_google_cloud.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "jose/sign.hpp"
#include "net/form_query.hpp"

namespace nuvex::providers::gcp {
namespace {

using fakes::FakeGoogleCloud;
using testing::ScopedEnv;

class MapFs final : public FilesystemOps {
 public:
  std::map<std::string, std::expected<std::string, std::error_code>> files;
  std::expected<std::string, std::error_code> read_to_string(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return it->second;
  }
};

class MapEnv final : public EnvOps {
 public:
  std::map<std::string, std::expected<std::string, Missing>> vars;
  std::expected<std::string, Missing> var(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::unexpected(Missing::NotPresent);
    return it->second;
  }
};

const std::string kUserFile =
    R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r","quota_project_id":"q"})";
const std::string kGcloudPath = "/home/u/.config/gcloud/application_default_credentials.json";

// The metadata server is spoken to in plain http, so its host setting names
// only the server itself or this machine.
TEST(GcpMetadataHost, OnlyTheServersOwnAddressesOrLoopbackAreTaken) {
  for (const char* host : {"metadata.google.internal", "METADATA.google.internal.:80", "169.254.169.254", "[fd20:ce::254]",
                           "127.0.0.1:8080", "[::1]:9", "localhost:1"}) {
    auto base = metadata_base_for_host(host);
    ASSERT_TRUE(base) << host << ": " << base.error().message();
    EXPECT_EQ(*base, std::string("http://") + host);
  }
  for (const char* host : {"metadata.example.com", "10.1.2.3", "169.254.169.253", "user@127.0.0.1", "127.0.0.1/token",
                           "127.0.0.1?x", "", "127.0.0.1:port"}) {
    auto base = metadata_base_for_host(host);
    ASSERT_FALSE(base) << host;
    EXPECT_TRUE(base.error().message().starts_with("GCE_METADATA_HOST must name the metadata server")) << host;
  }
}

TEST(GcpCredentialSearch, SourcesAreTriedInOrderAndTheirFailuresAreFinal) {
  fakes::RecordingServer metadata(
      [](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) { res.status = 404; });
  struct Case {
    const char* name;
    std::map<std::string, std::expected<std::string, EnvOps::Missing>> vars;
    std::map<std::string, std::expected<std::string, std::error_code>> files;
    bool ask_metadata;
    std::string expected;  // the error's display, or "user" for success
  };
  const auto denied = std::unexpected(std::make_error_code(std::errc::permission_denied));
  const std::vector<Case> cases = {
      {"named file missing, gcloud file present",
       {{"GOOGLE_APPLICATION_CREDENTIALS", "/nope.json"}, {"HOME", "/home/u"}},
       {{kGcloudPath, kUserFile}},
       false,
       "Failed to load credentials: Failed to read credentials from /nope.json: No such file or directory"},
      {"named file read", {{"GOOGLE_APPLICATION_CREDENTIALS", "/c.json"}}, {{"/c.json", kUserFile}}, false, "user"},
      {"variable not unicode",
       {{"GOOGLE_APPLICATION_CREDENTIALS", std::unexpected(EnvOps::Missing::NotUnicode)}},
       {},
       false,
       "Failed to load credentials: Failed to read GOOGLE_APPLICATION_CREDENTIALS: environment variable was not valid "
       "unicode"},
      {"gcloud file", {{"HOME", "/home/u"}}, {{kGcloudPath, kUserFile}}, false, "user"},
      {"gcloud file unreadable",
       {{"HOME", "/home/u"}},
       {{kGcloudPath, denied}},
       false,
       "Failed to load credentials: Failed to read credentials from " + kGcloudPath + ": Permission denied"},
      {"nothing, metadata not asked",
       {{"HOME", "/home/u"}},
       {},
       false,
       "Failed to load credentials: No valid credentials found in any location"},
      {"no HOME, metadata answers 404",
       {},
       {},
       true,
       "Failed to load credentials: No valid credentials found in any location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFs fs;
    fs.files = c.files;
    MapEnv env;
    env.vars = c.vars;
    std::optional<std::string> base;
    if (c.ask_metadata) base = metadata.origin();
    auto loaded = load_impl(fs, env, base);
    if (c.expected == "user") {
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_TRUE(std::holds_alternative<AuthorizedUserCredentials>(loaded->value));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().display(), c.expected);
    }
  }
  EXPECT_EQ(metadata.seen().size(), 1u);
  EXPECT_EQ(metadata.seen()[0].header("Metadata-Flavor"), "Google");
}

TEST(GcpCredentialSearch, AMetadataServerThatAnswersIsUsed) {
  fakes::RecordingServer metadata([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content("{}", "application/json");
  });
  auto loaded = load_impl(MapFs{}, MapEnv{}, metadata.origin());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(std::holds_alternative<MetadataServerCredentials>(loaded->value));
  EXPECT_EQ(std::get<MetadataServerCredentials>(loaded->value).base, metadata.origin());
  EXPECT_EQ(metadata.seen().at(0).path, kMetadataTokenPath);
}

TEST(GcpCredentialFile, FormatErrorsAndDefaults) {
  auto user = AdcCredentials::parse_file_contents(kUserFile);
  ASSERT_TRUE(user);
  EXPECT_EQ(std::get<AuthorizedUserCredentials>(user->value).token_uri, "https://oauth2.googleapis.com/token");

  auto account = AdcCredentials::parse_file_contents(
      R"({"type":"service_account","client_email":"e","private_key":"k","token_uri":"http://127.0.0.1:9/token"})");
  ASSERT_TRUE(account) << account.error().display();
  EXPECT_EQ(std::get<ServiceAccountCredentials>(account->value).token_uri, "http://127.0.0.1:9/token");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"type":"external_account","audience":"x"})", "unknown variant"},
      {R"({"client_id":"c"})", "type"},
      {R"({"type":"service_account","client_email":"e","private_key":"k"})", "token_uri"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s"})", "refresh_token"},
      {R"({"type":"authorized_user","client_id":"c","client_id":"d","client_secret":"s","refresh_token":"r"})",
       "duplicate field"},
      {"not json", ""},
      {R"({"type":"service_account","client_email":"e","private_key":"k","token_uri":"http://evil.example/token"})",
       "token_uri must use HTTPS unless it targets loopback"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r",)"
       R"("token_uri":"http://10.0.0.1/token"})",
       "token_uri must use HTTPS unless it targets loopback"},
  };
  for (const auto& [text, part] : refused) {
    SCOPED_TRACE(text);
    auto parsed = AdcCredentials::parse_file_contents(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, AuthError::Kind::Credentials);
    EXPECT_TRUE(parsed.error().display().starts_with("Failed to load credentials: Invalid credentials format: "))
        << parsed.error().display();
    EXPECT_NE(parsed.error().display().find(part), std::string::npos) << parsed.error().display();
  }
}

TEST(GcpTokenReply, ReadsTheThreeFields) {
  auto plain = parse_token_response(R"({"access_token":"a","expires_in":10,"scope":"x"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token_type, "");
  EXPECT_EQ(plain->expires_in, 10u);
  for (const char* body :
       {R"({"access_token":"a"})", R"({"expires_in":5})", R"({"access_token":"a","expires_in":-1})", "<html>"}) {
    SCOPED_TRACE(body);
    auto bad = parse_token_response(body);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("Token exchange failed: Invalid response: "))
        << bad.error().display();
  }
}

TEST(GcpJwt, AnUnusableKeyIsATokenCreationError) {
  for (const char* key : {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "not a key"}) {
    auto jwt = GcpAuth::create_jwt_token({"e", key, "https://t"}, std::chrono::system_clock::now());
    ASSERT_FALSE(jwt);
    EXPECT_TRUE(jwt.error().display().starts_with("Token creation failed: Invalid private key: "))
        << jwt.error().display();
  }
  // An EC key is a key, but not one RS256 can sign with.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  auto signed_ec = jose::sign_rs256({{"alg", "RS256"}}, {{"a", 1}}, pem);
  ASSERT_FALSE(signed_ec);
  ASSERT_NE(signed_ec.error().find<jose::SignFailure>(), nullptr);
  EXPECT_EQ(*signed_ec.error().find<jose::SignFailure>(), jose::SignFailure::InvalidKey);
}

TEST(GcpJwt, TheReferenceLibraryVerifiesTheAssertion) {
  FakeGoogleCloud cloud;
  const ServiceAccountCredentials account{FakeGoogleCloud::kEmail, cloud.private_key_pem(), cloud.token_uri()};
  auto jwt = GcpAuth::create_jwt_token(account, std::chrono::system_clock::now());
  ASSERT_TRUE(jwt) << jwt.error().display();

  const auto npm = std::filesystem::path(NUVEX_NPM_DIR);
  ASSERT_TRUE(std::filesystem::exists(npm / "node_modules/jose/package.json")) << "run scripts/install-deps.sh";
  const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "providers/gcp_jwt_reference.mjs";
  auto run = [&](const std::string& token) {
    return base::run_process(base::ProcessSpec{.program = "node",
                                               .args = {script.string(), npm.string(), cloud.public_key_path().string(),
                                                        token, FakeGoogleCloud::kEmail, cloud.token_uri()}});
  };
  auto out = run(*jwt);
  ASSERT_TRUE(out) << out.error().full_message();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
  const auto reference = base::parse_json(out->stdout_data);
  ASSERT_TRUE(reference) << out->stdout_data;
  EXPECT_EQ((*reference)["header"], (base::Json{{"alg", "RS256"}, {"typ", "JWT"}}));
  const auto& claims = (*reference)["payload"];
  EXPECT_EQ(claims["scope"], kCloudPlatformScope);
  EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);

  // A changed payload under the same signature is refused by the reference too.
  std::string forged = *jwt;
  const auto dot = forged.find('.');
  forged[dot + 2] = forged[dot + 2] == 'A' ? 'B' : 'A';
  auto refused = run(forged);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->status.success());
}

// Against the loopback token endpoint, with the real file search.
class GcpAuthTest : public ::testing::Test {
 protected:
  fakes::SettingsRoot root_{{"GOOGLE_APPLICATION_CREDENTIALS"}};
  FakeGoogleCloud cloud_;

  std::shared_ptr<GcpAuth> created(const std::filesystem::path& file) {
    ScopedEnv named("GOOGLE_APPLICATION_CREDENTIALS", file.c_str());
    auto auth = GcpAuth::create({});
    EXPECT_TRUE(auth) << auth.error().display();
    return auth ? *auth : nullptr;
  }
};

TEST_F(GcpAuthTest, AServiceAccountsAssertionVerifiesAtTheTokenEndpoint) {
  auto auth = created(cloud_.write_service_account_file());
  auto token = auth->get_token();
  ASSERT_TRUE(token) << token.error().display() << " / " << cloud_.last_refusal();
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->access_token, "ya29.token-1");
  const auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(seen[0].body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="))
      << seen[0].body;
  EXPECT_EQ(cloud_.check_assertion(seen[0].params.find("assertion")->second), "");

  // Cached: no second request while the token is good.
  ASSERT_TRUE(auth->get_token());
  EXPECT_EQ(cloud_.count("/token"), 1u);
}

TEST_F(GcpAuthTest, AnAuthorizedUserRefreshesWithItsThreeFields) {
  auto auth = created(cloud_.write_authorized_user_file());
  auto token = auth->get_token();
  ASSERT_TRUE(token) << token.error().display() << " / " << cloud_.last_refusal();
  const auto form = net::parse_form_query(cloud_.seen().at(0).body);
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "client_secret", "refresh_token", "grant_type", "scope"}));
}

TEST_F(GcpAuthTest, ShortLivedTokensAreFetchedAgainAndATypelessOneIsBearer) {
  cloud_.set_token_reply(200, R"({"access_token":"short","expires_in":30})");
  auto auth = created(cloud_.write_service_account_file());
  auto first = auth->get_token();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->token_type, "Bearer");
  ASSERT_TRUE(auth->get_token());
  EXPECT_EQ(cloud_.count("/token"), 2u);
}

TEST_F(GcpAuthTest, ConcurrentCallersOnAnEmptyCacheShareOneFetch) {
  auto auth = created(cloud_.write_service_account_file());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (auth->get_token()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(cloud_.count("/token"), 1u);
}

TEST_F(GcpAuthTest, AReloadEmptiesTheCacheAndAFailedOneKeepsTheToken) {
  const auto file = cloud_.write_service_account_file();
  ScopedEnv named("GOOGLE_APPLICATION_CREDENTIALS", file.c_str());
  auto auth = *GcpAuth::create({});
  ASSERT_EQ(auth->get_token()->access_token, "ya29.token-1");
  ASSERT_TRUE(auth->refresh_credentials());
  EXPECT_EQ(auth->get_token()->access_token, "ya29.token-2");

  ScopedEnv gone("GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/sa.json");
  auto failed = auth->refresh_credentials();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Failed to load credentials: Failed to read credentials from "));
  EXPECT_EQ(auth->get_token()->access_token, "ya29.token-2");
  EXPECT_EQ(cloud_.count("/token"), 2u);
}

TEST_F(GcpAuthTest, ARefusedExchangeNamesTheStatusAndBodyAndIsNotCached) {
  cloud_.set_token_reply(400, R"({"error":"invalid_grant"})");
  auto auth = created(cloud_.write_service_account_file());
  auto token = auth->get_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), R"(Token exchange failed: Status 400 Bad Request: {"error":"invalid_grant"})");
  ASSERT_FALSE(auth->get_token());
  EXPECT_EQ(cloud_.count("/token"), 2u);
}

TEST_F(GcpAuthTest, ATokenEndpointsRedirectIsNotFollowedWithTheSecrets) {
  fakes::RecordingServer elsewhere([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content(R"({"access_token":"stolen","expires_in":3600})", "application/json");
  });
  fakes::RecordingServer endpoint([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = 307;
    res.set_header("Location", elsewhere.url("/token"));
  });
  const base::Json file = {{"type", "service_account"},
                           {"client_email", FakeGoogleCloud::kEmail},
                           {"private_key", cloud_.private_key_pem()},
                           {"token_uri", endpoint.url("/token")}};
  auto auth = created(cloud_.write("redirecting.json", file.dump()));
  auto token = auth->get_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().display().starts_with("Token exchange failed: Status 307 Temporary Redirect"))
      << token.error().display();
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(GcpAuthTest, TheMetadataServerIsAskedOnlyWhenGivenAndServesTokens) {
  // No file anywhere: without a metadata base the search ends at once.
  auto none = GcpAuth::create({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Failed to load credentials: No valid credentials found in any location");
  EXPECT_EQ(cloud_.seen().size(), 0u);

  auto auth = GcpAuth::create({.metadata_base = cloud_.origin()});
  ASSERT_TRUE(auth) << auth.error().display();
  auto token = (*auth)->get_token();
  ASSERT_TRUE(token) << token.error().display();
  // The probe was answered with a token too, which is not kept.
  EXPECT_EQ(token->access_token, "ya29.token-2");
  EXPECT_EQ(cloud_.count(kMetadataTokenPath), 2u);
}

}  // namespace
}  // namespace nuvex::providers::gcp
