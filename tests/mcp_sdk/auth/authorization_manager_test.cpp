#include "mcp_sdk/auth/authorization_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "fakes/memory_credential_store.hpp"
#include "fakes/oauth_server.hpp"
#include "fakes/oauth_sign_in.hpp"
#include "mcp_sdk/auth/error.hpp"

namespace nuvex::mcp::auth {
namespace {

using fakes::MemoryCredentialStore;
using fakes::OAuthServer;
using fakes::OAuthServerScript;

std::optional<AuthError::Kind> kind_of(const base::Error& e) {
  const auto* found = e.find<AuthError>();
  return found ? std::optional(found->kind) : std::nullopt;
}

StoredCredentials with_token(std::optional<std::uint64_t> lifetime, std::optional<std::int64_t> received) {
  StoredCredentials c{.client_id = "client"};
  c.token_response = TokenResponse{.access_token = "tok", .token_type = "Bearer", .expires_in = lifetime};
  c.token_received_at = received;
  return c;
}

TEST(AccessTokenDue, FollowsTheLifetimeLeft) {
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    StoredCredentials credentials;
    bool due;
  };
  const Case cases[] = {
      {"no token answer", StoredCredentials{.client_id = "c"}, true},
      {"no lifetime", with_token(std::nullopt, now - 5000), false},
      {"no time of receipt", with_token(10, std::nullopt), false},
      {"30 s left", with_token(130, now - 100), false},
      {"29 s left", with_token(129, now - 100), true},
      {"long expired", with_token(60, now - 5000), true},
      {"received in the future: the whole lifetime left", with_token(60, now + 500), false},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token_due(c.credentials, now), c.due) << c.name;
}

TEST(AuthorizationManager, RefusesAServerUrlOrARedirectUriThatIsNoUrl) {
  EXPECT_FALSE(AuthorizationManager::create("not a url"));
  auto manager = AuthorizationManager::create("http://127.0.0.1:9/mcp");
  ASSERT_TRUE(manager);
  for (const char* bad : {"", "oauth_callback", "::"}) {
    auto configured = (*manager)->configure_client({.client_id = "id", .redirect_uri = bad});
    ASSERT_FALSE(configured) << bad;
    EXPECT_EQ(kind_of(configured.error()), AuthError::Kind::Internal) << bad;
  }
  EXPECT_TRUE((*manager)->configure_client({.client_id = "id", .redirect_uri = "http://127.0.0.1:1/cb"}));
}

TEST(AuthorizationManager, InitialisesOnlyFromStoredTokens) {
  auto manager = *AuthorizationManager::create("http://127.0.0.1:9/mcp");
  EXPECT_EQ(manager->initialize_from_store(), false);  // no store attached

  auto empty = std::make_shared<MemoryCredentialStore>();
  manager->set_credential_store(empty);
  EXPECT_EQ(manager->initialize_from_store(), false);

  manager->set_credential_store(std::make_shared<MemoryCredentialStore>(StoredCredentials{.client_id = "c"}));
  EXPECT_EQ(manager->initialize_from_store(), false);
  EXPECT_FALSE(manager->access_token());

  // A token without a lifetime is never due: no request is made for it.
  manager->set_credential_store(std::make_shared<MemoryCredentialStore>(with_token(std::nullopt, 1)));
  EXPECT_EQ(manager->initialize_from_store(), true);
  EXPECT_EQ(manager->access_token(), "tok");
  EXPECT_EQ(manager->credentials()->client_id, "client");
}

// Stored credentials the fake knows, from a real sign-in, with the token's
// lifetime scripted by the fake.
StoredCredentials stored_sign_in(OAuthServer& server) {
  auto session = fakes::signed_in(server);
  return *session->credentials();
}

TEST(AuthorizationManager, RefreshDiscoversAndSavesThroughTheStore) {
  OAuthServer server({.granted_scope = "files:read"});
  const StoredCredentials signed_in = stored_sign_in(server);
  auto store = std::make_shared<MemoryCredentialStore>(signed_in);
  auto manager = *AuthorizationManager::create(server.resource());
  manager->set_credential_store(store);
  ASSERT_EQ(manager->initialize_from_store(), true);

  const std::int64_t before = base::unix_now_seconds();
  auto refreshed = manager->refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().full_message();
  EXPECT_EQ(refreshed->access_token, "access-2");

  const auto forms = server.token_forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[1].at("grant_type"), "refresh_token");
  EXPECT_EQ(forms[1].at("refresh_token"), "refresh-1");
  EXPECT_EQ(forms[1].at("resource"), server.resource());
  EXPECT_EQ(forms[1].at("client_id"), signed_in.client_id);

  const auto saved = store->stored();
  ASSERT_TRUE(saved && saved->token_response);
  EXPECT_EQ(saved->token_response->access_token, "access-2");
  EXPECT_EQ(saved->client_id, signed_in.client_id);
  EXPECT_EQ(saved->granted_scopes, std::vector<std::string>{"files:read"});
  ASSERT_TRUE(saved->token_received_at);
  EXPECT_GE(*saved->token_received_at, before);
  EXPECT_EQ(manager->access_token(), "access-2");
}

TEST(AuthorizationManager, SixtyFourCallersWithADueTokenShareOneRefresh) {
  // The first token has 10 s to live: due at once.
  OAuthServer server({.lifetimes = {10}, .refresh_delay = std::chrono::milliseconds(200)});
  auto manager = fakes::signed_in(server)->into_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->credentials()->token_response->access_token, "access-1");

  constexpr int kCallers = 64;
  std::latch go(kCallers);
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      auto token = manager->access_token();
      tokens[i] = token ? *token : "error: " + token.error().full_message();
    });
  for (auto& t : callers) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, "access-2");
  EXPECT_EQ(server.refresh_requests(), 1u);
}

TEST(AuthorizationManager, ACancelledCallerLeavesTheSharedRefreshToTheOthers) {
  OAuthServer server({.lifetimes = {10}, .refresh_delay = std::chrono::milliseconds(400)});
  auto manager = fakes::signed_in(server)->into_manager();
  ASSERT_TRUE(manager);

  base::CancellationToken cancel;
  std::thread impatient([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto gave_up = manager->access_token(cancel);
  impatient.join();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().find<base::Cancelled>());

  EXPECT_EQ(manager->access_token(), "access-2");
  EXPECT_EQ(server.refresh_requests(), 1u);
}

TEST(AuthorizationManager, AFailedRefreshKeepsTheTokenAndIsNotRepeatedPerRequest) {
  // The code exchange passes, the refresh is refused.
  OAuthServer server({.lifetimes = {10}, .token_failures = {0, 400}});
  auto manager = fakes::signed_in(server)->into_manager();
  ASSERT_TRUE(manager);

  EXPECT_EQ(manager->access_token(), "access-1");
  EXPECT_EQ(manager->access_token(), "access-1");
  EXPECT_EQ(server.refresh_requests(), 1u);

  // Asked for explicitly, a refresh is tried again and its error reported.
  auto explicit_refresh = manager->refresh();
  ASSERT_TRUE(explicit_refresh) << explicit_refresh.error().full_message();
  EXPECT_EQ(server.refresh_requests(), 2u);

  OAuthServer refusing({.lifetimes = {10}, .token_failures = {0, 400}});
  auto other = fakes::signed_in(refusing)->into_manager();
  auto refused = other->refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), AuthError::Kind::Token);
  EXPECT_EQ(refused.error().find<AuthError>()->oauth_error, "invalid_grant");
}

TEST(AuthorizationManager, WithoutARefreshTokenADueTokenIsSentAsItIs) {
  OAuthServer server;
  auto manager = *AuthorizationManager::create(server.resource());
  manager->set_credential_store(
      std::make_shared<MemoryCredentialStore>(with_token(60, base::unix_now_seconds() - 3600)));
  ASSERT_EQ(manager->initialize_from_store(), true);
  EXPECT_EQ(manager->access_token(), "tok");
  EXPECT_TRUE(server.seen().empty());
  auto refused = manager->refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), AuthError::Kind::Token);
}

TEST(AuthorizationManager, AFailedSaveIsReportedButTheNewTokenIsUsed) {
  OAuthServer server;
  auto store = std::make_shared<MemoryCredentialStore>(stored_sign_in(server));
  auto manager = *AuthorizationManager::create(server.resource());
  manager->set_credential_store(store);
  ASSERT_EQ(manager->initialize_from_store(), true);
  store->fail(true);
  auto refreshed = manager->refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(kind_of(refreshed.error()), AuthError::Kind::Internal);
  EXPECT_EQ(store->stored()->token_response->access_token, "access-1");
  EXPECT_EQ(manager->access_token(), "access-2");
}

TEST(AuthorizationManager, ClearingForgetsTheCredentialsHereAndInTheStore) {
  auto store = std::make_shared<MemoryCredentialStore>(with_token(std::nullopt, 1));
  auto manager = *AuthorizationManager::create("http://127.0.0.1:9/mcp");
  manager->set_credential_store(store);
  ASSERT_EQ(manager->initialize_from_store(), true);
  EXPECT_TRUE(manager->clear_credentials());
  EXPECT_FALSE(store->stored());
  EXPECT_FALSE(manager->credentials());
  EXPECT_FALSE(manager->access_token());

  store->fail(true);
  auto failed = manager->clear_credentials();
  ASSERT_FALSE(failed);
  EXPECT_EQ(kind_of(failed.error()), AuthError::Kind::Internal);
}

}  // namespace
}  // namespace nuvex::mcp::auth
