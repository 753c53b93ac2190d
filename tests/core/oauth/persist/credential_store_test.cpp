#include "core/oauth/persist/credential_store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::oauth::persist {
namespace {

using base::Json;
using mcp::auth::StoredCredentials;
using mcp::auth::TokenResponse;
using Scopes = std::vector<std::string>;

// A token answer as a server sends it: its own members mixed with others.
TokenResponse server_token() {
  auto raw = Json::parse(R"({"id_token":"idt","access_token":"at-1","token_type":"Bearer","expires_in":3600,)"
                         R"("scope":"read write","refresh_token":"rt-1","x_vendor":{"tier":2}})");
  return TokenResponse{.access_token = "at-1",
                       .token_type = "Bearer",
                       .expires_in = 3600,
                       .refresh_token = "rt-1",
                       .scopes = Scopes{"read", "write"},
                       .raw = raw};
}

StoredCredentials credentials() {
  return StoredCredentials{.client_id = "client-7",
                           .token_response = server_token(),
                           .granted_scopes = {"read", "write"},
                           .token_received_at = 1'800'000'000,
                           .issuer = "https://auth.test"};
}

class OAuthCredentialStore : public fakes::SettingsRootTest {
 protected:
  // The entry as a fresh read of the secrets file gives it, compact.
  static std::optional<std::string> stored_text(const std::string& key) {
    auto& config = config::Config::global();
    config.invalidate_secrets_cache();
    auto secrets = config.all_secrets();
    if (!secrets) {
      ADD_FAILURE() << secrets.error().display();
      return std::nullopt;
    }
    auto it = secrets->find(key);
    if (it == secrets->end()) return std::nullopt;
    return base::to_compact(it->second);
  }
  static void store_raw(const std::string& key, Json value) {
    ASSERT_TRUE(config::Config::global().set_secret_values({{key, std::move(value)}}));
  }
};

constexpr const char* kFullRecord =
    R"({"client_id":"client-7","token_response":{"access_token":"at-1","token_type":"Bearer","expires_in":3600,)"
    R"("refresh_token":"rt-1","scope":"read write","id_token":"idt","x_vendor":{"tier":2}},)"
    R"("granted_scopes":["read","write"],"token_received_at":1800000000,"issuer":"https://auth.test")";

TEST_F(OAuthCredentialStore, WritesTheRecordInItsMemberOrder) {
  NuvexCredentialStore store("github");
  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), Scopes{"read"}));
  EXPECT_EQ(stored_text("oauth_creds_github"), std::string(kFullRecord) + R"(,"requested_scopes":["read"]})");

  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), Scopes{}));
  EXPECT_EQ(stored_text("oauth_creds_github"), std::string(kFullRecord) + R"(,"requested_scopes":[]})");

  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), std::nullopt));
  EXPECT_EQ(stored_text("oauth_creds_github"), std::string(kFullRecord) + "}");

  // Read back and written again, the record comes out the same.
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.save(*loaded));
  EXPECT_EQ(stored_text("oauth_creds_github"), std::string(kFullRecord) + "}");
}

TEST_F(OAuthCredentialStore, AbsentValuesAreWrittenAsNullAndReadBack) {
  NuvexCredentialStore store("bare");
  const StoredCredentials bare{.client_id = "c",
                               .token_response = TokenResponse{.access_token = "at", .token_type = "Bearer"}};
  ASSERT_TRUE(store.save_with_requested_scopes(bare, std::nullopt));
  EXPECT_EQ(stored_text("oauth_creds_bare"),
            R"({"client_id":"c","token_response":{"access_token":"at","token_type":"Bearer"},)"
            R"("granted_scopes":[],"token_received_at":null,"issuer":null})");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->token_response);
  EXPECT_EQ(loaded->token_response->expires_in, std::nullopt);
  EXPECT_EQ(loaded->token_response->refresh_token, std::nullopt);
  EXPECT_EQ(loaded->token_response->scopes, std::nullopt);
  EXPECT_EQ(loaded->token_received_at, std::nullopt);
  EXPECT_EQ(loaded->issuer, std::nullopt);

  ASSERT_TRUE(store.save_with_requested_scopes(StoredCredentials{.client_id = "c"}, std::nullopt));
  EXPECT_EQ(stored_text("oauth_creds_bare"),
            R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})");
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token_response, std::nullopt);
}

TEST_F(OAuthCredentialStore, LoadsWhatWasSaved) {
  NuvexCredentialStore store("github");
  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), Scopes{"read", "admin"}));
  auto record = store.load_persisted();
  ASSERT_TRUE(record);
  EXPECT_EQ(to_json(*record), to_json(PersistedCredentials{credentials(), Scopes{"read", "admin"}}));
  EXPECT_EQ(store.load_requested_scopes(), (Scopes{"read", "admin"}));
  const auto& token = *record->credentials.token_response;
  EXPECT_EQ(token.access_token, "at-1");
  EXPECT_EQ(token.expires_in, 3600u);
  EXPECT_EQ(token.scopes, (Scopes{"read", "write"}));
  EXPECT_EQ(token.raw.value("id_token", ""), "idt");
}

TEST_F(OAuthCredentialStore, InterfaceSaveKeepsTheRecordedRequestedScopes) {
  NuvexCredentialStore with("with");
  ASSERT_TRUE(with.save_with_requested_scopes(credentials(), Scopes{"read"}));
  auto refreshed = credentials();
  refreshed.token_response->access_token = "at-2";
  ASSERT_TRUE(with.save(refreshed));
  EXPECT_EQ(with.load_requested_scopes(), Scopes{"read"});
  EXPECT_EQ(with.load()->token_response->access_token, "at-2");

  NuvexCredentialStore without("without");
  ASSERT_TRUE(without.save_with_requested_scopes(credentials(), std::nullopt));
  ASSERT_TRUE(without.save(refreshed));
  auto text = stored_text("oauth_creds_without");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("requested_scopes"), std::string::npos) << *text;

  // A first save through the interface records no requested scopes either.
  NuvexCredentialStore fresh("fresh");
  ASSERT_TRUE(fresh.save(credentials()));
  EXPECT_TRUE(fresh.load());
  EXPECT_EQ(fresh.load_requested_scopes(), std::nullopt);
}

TEST_F(OAuthCredentialStore, NothingStoredReadsAsNoneAndClearsFine) {
  NuvexCredentialStore store("nothing");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(store.load_persisted(), std::nullopt);
  EXPECT_EQ(store.load_requested_scopes(), std::nullopt);
  EXPECT_TRUE(store.clear());

  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), Scopes{"read"}));
  NuvexCredentialStore neighbour("nothing-else");
  ASSERT_TRUE(neighbour.save_with_requested_scopes(credentials(), std::nullopt));
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(stored_text("oauth_creds_nothing"), std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(neighbour.load());
}

TEST_F(OAuthCredentialStore, RecordsOfTheWrongShapeReadAsNone) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a string", R"("oops")"},
      {"a list", R"([1,2])"},
      {"no client id", R"({"token_response":null,"granted_scopes":[]})"},
      {"client id a number", R"({"client_id":5})"},
      {"token response a string", R"({"client_id":"c","token_response":"at"})"},
      {"token without access token", R"({"client_id":"c","token_response":{"token_type":"Bearer"}})"},
      {"negative lifetime", R"({"client_id":"c","token_response":{"access_token":"a","expires_in":-1}})"},
      {"granted scopes a string", R"({"client_id":"c","granted_scopes":"read"})"},
      {"receipt a string", R"({"client_id":"c","token_received_at":"now"})"},
      {"requested scopes of numbers", R"({"client_id":"c","requested_scopes":[1]})"},
  };
  NuvexCredentialStore store("bad");
  for (const auto& [name, text] : cases) {
    store_raw(store.key(), Json::parse(text));
    EXPECT_EQ(store.load(), std::nullopt) << name;
    EXPECT_EQ(store.load_persisted(), std::nullopt) << name;
    EXPECT_EQ(store.load_requested_scopes(), std::nullopt) << name;
  }
  // The next save replaces the bad record.
  ASSERT_TRUE(store.save(credentials()));
  EXPECT_TRUE(store.load());
}

TEST_F(OAuthCredentialStore, ReadsLenientlyWhatOthersWrote) {
  NuvexCredentialStore store("lenient");
  store_raw(store.key(), Json::parse(R"({"unknown":1,"client_id":"c","requested_scopes":null,)"
                                     R"("token_response":{"access_token":"a","token_type":"Bearer","scope":""}})"));
  auto record = store.load_persisted();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->requested_scopes, std::nullopt);
  EXPECT_TRUE(record->credentials.granted_scopes.empty());
  // "scope" present but empty is an empty list, not an absent one.
  EXPECT_EQ(record->credentials.token_response->scopes, Scopes{});
}

TEST_F(OAuthCredentialStore, TheKeyIsTheNameUnchanged) {
  NuvexCredentialStore store("My Server/v2.Prod");
  EXPECT_EQ(store.key(), "oauth_creds_My Server/v2.Prod");
  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), std::nullopt));
  EXPECT_TRUE(stored_text("oauth_creds_My Server/v2.Prod"));
  EXPECT_EQ(stored_text("oauth_creds_my_server_v2_prod"), std::nullopt);
  EXPECT_EQ(NuvexCredentialStore("my server/v2.prod").load(), std::nullopt);
}

TEST_F(OAuthCredentialStore, AnEnvironmentVariableStandsInForTheRecord) {
  NuvexCredentialStore store("github");
  ASSERT_TRUE(store.save_with_requested_scopes(credentials(), Scopes{"read"}));
  testing::ScopedEnv env("OAUTH_CREDS_GITHUB", R"({"client_id":"from-env","token_response":null})");
  auto record = store.load_persisted();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->credentials.client_id, "from-env");
  EXPECT_EQ(store.load_requested_scopes(), std::nullopt);
}

TEST_F(OAuthCredentialStore, StorageFailuresAreInternalAuthErrorsAndLeakNoToken) {
  base::log::Capture capture;
  // A folder where the secrets file belongs: every read and write fails.
  std::filesystem::create_directories(config::Paths::config_dir() / "secrets.yaml");
  config::Config::global().invalidate_secrets_cache();
  NuvexCredentialStore store("github");

  auto saved = store.save_with_requested_scopes(credentials(), std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("Failed to save credentials: ")) << saved.error().message();
  ASSERT_TRUE(saved.error().find<mcp::auth::AuthError>());
  EXPECT_EQ(saved.error().find<mcp::auth::AuthError>()->kind, mcp::auth::AuthError::Kind::Internal);

  auto through_interface = store.save(credentials());
  ASSERT_FALSE(through_interface);
  EXPECT_TRUE(through_interface.error().message().starts_with("Failed to save credentials: "));

  auto cleared = store.clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().message().starts_with("Failed to clear credentials: ")) << cleared.error().message();
  EXPECT_EQ(cleared.error().find<mcp::auth::AuthError>()->kind, mcp::auth::AuthError::Kind::Internal);

  EXPECT_EQ(store.load(), std::nullopt);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("at-1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("rt-1"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace nuvex::oauth::persist
