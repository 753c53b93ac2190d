#include "providers/init/provider_secrets.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "store/config/paths.hpp"
#include "store/config/providers_section.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::init {
namespace {

namespace fs = std::filesystem;
using base::Json;
using config::Config;
using namespace std::chrono_literals;

TimePoint at(std::string_view rfc3339) { return base::parse_rfc3339_seconds(rfc3339).value(); }
TimePoint unix_seconds(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

std::string rfc3339_in(std::chrono::seconds from_now) {
  return base::format_rfc3339(std::chrono::system_clock::now() + from_now);
}

TEST(FindExpiresAt, FollowsTheSearchRules) {
  struct Case {
    const char* json;
    std::optional<TimePoint> expected;
  };
  const Case cases[] = {
      {R"({"refresh_token":"r","expires_at":1})", std::nullopt},
      {R"({"refresh_token":"","expires_at":1})", unix_seconds(1)},
      {R"({"refresh_token":5,"expires_at":2})", unix_seconds(2)},
      {R"({"access":"x","token":{"expires_on":"2031-03-04T05:06:07+02:00"}})", at("2031-03-04T03:06:07Z")},
      {R"({"expires_at":1.5,"expires_on":5})", unix_seconds(5)},
      {R"({"expires_at":1.5,"inner":{"expires_at":7}})", unix_seconds(7)},
      {R"({"expires_at":"soon","expires_on":"2001-01-01T00:00:00Z"})", at("2001-01-01T00:00:00Z")},
      {R"({"expires_at":-5})", unix_seconds(-5)},
      // "Never expires" as far-future dates, beyond what a nanosecond clock holds.
      {R"({"expires_at":"9999-12-31T23:59:59Z"})", at("9999-12-31T23:59:59Z")},
      {R"({"expires_at":253402300799})", unix_seconds(253402300799)},
      {R"({"expires_at":9223372036854775807,"expires_on":3})", unix_seconds(3)},
      {R"({"expires_at":true,"expires_on":null})", std::nullopt},
      {R"({"expires_at":18446744073709551615})", std::nullopt},
      {R"({"expires_at":9223372036854775807})", std::nullopt},
      // A refreshable inner object is passed over, not the search as a whole.
      {R"({"a":{"refresh_token":"r","expires_at":1},"b":{"expires_at":2}})", unix_seconds(2)},
      {R"([{"a":1},{"expires_at":3},{"expires_at":4}])", unix_seconds(3)},
      {R"({"b":{"expires_at":9},"a":{"expires_at":8}})", unix_seconds(9)},
      {R"("2030-01-01T00:00:00Z")", std::nullopt},
      {R"(17)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_expires_at(Json::parse(c.json)), c.expected) << c.json;
}

TEST(ProviderCacheTable, LooksUpExactNamesAndSharesTheDatabricksFolder) {
  EXPECT_EQ(provider_cache_definition("kimi_code")->relative_path, "kimicode/token.json");
  EXPECT_TRUE(provider_cache_definition("databricks_v2")->is_directory);
  EXPECT_FALSE(provider_cache_definition("Databricks"));
  EXPECT_FALSE(provider_cache_definition("huggingface"));
  EXPECT_FALSE(provider_cache_definition("muse_code"));

  std::vector<std::string> shown;
  for (const auto& d : provider_cache_definitions_for_display()) {
    shown.emplace_back(d.provider);
    EXPECT_EQ(d.label, "OAuth token");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"gemini_oauth", "chatgpt_codex", "kimi_code", "github_copilot",
                                             "xai_oauth", "databricks"}));

  EXPECT_EQ(provider_cache_providers_sharing_cache(*provider_cache_definition("databricks_v2")),
            (std::vector<std::string>{"databricks", "databricks_v2"}));
  EXPECT_EQ(provider_cache_providers_sharing_cache(*provider_cache_definition("xai_oauth")),
            std::vector<std::string>{"xai_oauth"});
}

class ProviderSecretsTest : public fakes::SettingsRootTest {
 protected:
  ProviderSecretsTest() : SettingsRootTest({"VELMORA_VODEVER_ONLY"}) {}

  static fs::path config_path(const fs::path& relative) { return config::Paths::config_dir() / relative; }
  static void write(const fs::path& relative, std::string_view text) { fakes::write_file(config_path(relative), text); }
  static void mark_configured(std::string_view provider) {
    ASSERT_TRUE(config::providers::set_provider_entry(Config::global(), provider,
                                                      {.enabled = true, .model = "m", .configured = true})
                    .has_value());
    ASSERT_TRUE(Config::global().set_param(std::string(provider) + "_configured", true).has_value());
  }
  static bool is_configured(std::string_view provider) {
    auto entry = config::providers::get_provider_entry(Config::global(), provider);
    return entry && entry->configured;
  }
  static bool has_configured_setting(std::string_view provider) {
    return Config::global().get_param<bool>(std::string(provider) + "_configured").has_value();
  }
  static std::optional<ProviderSecret> cache_secret(std::string_view provider) {
    return build_provider_cache_secret(*provider_cache_definition(provider), {{"databricks", "Databricks"}});
  }
  static void store_huggingface_token(std::string_view expires_at) {
    write("huggingface/oauth/tokens.json",
          fmt::format(R"({{"access_token":"hf_x","expires_at":"{}"}})", expires_at));
  }
};

TEST_F(ProviderSecretsTest, CacheExistsOnlyWithARegularFileSomewhere) {
  EXPECT_FALSE(provider_cache_exists(config_path("missing.json"), false));
  EXPECT_FALSE(provider_cache_exists(config_path("missing"), true));

  write("file.json", "{}");
  fs::create_symlink(config_path("file.json"), config_path("link.json"));
  EXPECT_TRUE(provider_cache_exists(config_path("file.json"), false));
  EXPECT_TRUE(provider_cache_exists(config_path("link.json"), false));

  fs::create_directories(config_path("folder/a/b"));
  fs::create_directories(config_path("folder/c"));
  EXPECT_FALSE(provider_cache_exists(config_path("folder"), true));
  EXPECT_FALSE(provider_cache_exists(config_path("folder"), false));
  write("folder/a/b/token", "");
  EXPECT_TRUE(provider_cache_exists(config_path("folder"), true));
  EXPECT_FALSE(provider_cache_exists(config_path("folder/c"), true));
}

TEST_F(ProviderSecretsTest, ReadJsonFileFailsOnMissingOrMalformedFiles) {
  write("good.json", R"({"a":[1]})");
  write("bad.json", "{nope");
  EXPECT_EQ(read_json_file(config_path("good.json")).value(), Json::parse(R"({"a":[1]})"));
  EXPECT_FALSE(read_json_file(config_path("bad.json")).has_value());
  EXPECT_FALSE(read_json_file(config_path("none.json")).has_value());
}

TEST_F(ProviderSecretsTest, FileCachesTakeTheirStatusFromTheExpiry) {
  EXPECT_FALSE(cache_secret("gemini_oauth"));

  write("gemini_oauth/tokens.json", R"({"refresh_token":"r","expires_at":1})");
  auto refreshable = cache_secret("gemini_oauth");
  ASSERT_TRUE(refreshable);
  EXPECT_EQ(refreshable->id, "provider_cache:gemini_oauth");
  EXPECT_EQ(refreshable->provider_display_name, "gemini_oauth");  // no display name given
  EXPECT_EQ(refreshable->name, "OAuth token");
  EXPECT_EQ(refreshable->storage, ProviderSecretStorage::ProviderCache);
  EXPECT_TRUE(refreshable->configured && refreshable->has_secret && refreshable->can_delete);
  EXPECT_FALSE(refreshable->can_configure);
  EXPECT_FALSE(refreshable->configure_provider);
  EXPECT_FALSE(refreshable->expires_at);
  EXPECT_EQ(refreshable->status, ProviderSecretStatus::Unknown);

  write("chatgpt_codex/tokens.json", R"({"refresh_token":"","expires_at":"2001-02-03T04:05:06Z"})");
  EXPECT_EQ(cache_secret("chatgpt_codex")->status, ProviderSecretStatus::Expired);

  const TimePoint next_year = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 8760h);
  const std::string local = base::format_rfc3339(next_year + 2h);
  write("xai_oauth/tokens.json",
        fmt::format(R"({{"token":{{"expires_on":"{}+02:00"}}}})", local.substr(0, local.size() - 1)));
  auto ahead = cache_secret("xai_oauth");
  EXPECT_EQ(ahead->expires_at, next_year);
  EXPECT_EQ(ahead->status, ProviderSecretStatus::Valid);

  write("kimicode/token.json", "not json");
  auto unreadable = cache_secret("kimi_code");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, ProviderSecretStatus::Unknown);
}

TEST_F(ProviderSecretsTest, FolderCachesTakeTheEarliestExpiryOfTheirJsonFiles) {
  fs::create_directories(config_path("databricks/oauth/empty/deeper"));
  EXPECT_FALSE(cache_secret("databricks"));

  write("databricks/oauth/a.json", R"({"expires_at":"2040-01-01T00:00:00Z"})");
  write("databricks/oauth/host/b.json", R"({"expires_at":"2039-01-01T00:00:00Z"})");
  write("databricks/oauth/c.txt", R"({"expires_at":"2000-01-01T00:00:00Z"})");
  write("databricks/oauth/d.JSON", R"({"expires_at":"2000-01-01T00:00:00Z"})");
  write("databricks/oauth/broken.json", "{");
  auto secret = cache_secret("databricks");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->provider_display_name, "Databricks");
  EXPECT_EQ(secret->expires_at, at("2039-01-01T00:00:00Z"));
  EXPECT_EQ(secret->status, ProviderSecretStatus::Valid);
}

TEST_F(ProviderSecretsTest, StoredSecretsAreListedPerProviderAndSecretSetting) {
  using provider_types::ConfigKey;
  using provider_types::ProviderMetadata;
  const init::ProviderListing providers{
      {ProviderMetadata("alpha", "Alpha", "", "m", {}, "",
                        {ConfigKey("SHARED_KEY", true, true, std::nullopt), ConfigKey("ALPHA_HOST", true, false, {})}),
       ProviderType::Builtin},
      {ProviderMetadata("beta", "Beta", "", "m", {}, "", {ConfigKey("SHARED_KEY", true, true, std::nullopt)}),
       ProviderType::Custom},
  };
  EXPECT_TRUE(build_secret_store_secrets({}, providers).empty());

  const config::SecretMap secrets{{"SHARED_KEY", "k"}, {"ALPHA_HOST", "h"}, {"OTHER", "o"}};
  const auto listed = build_secret_store_secrets(secrets, providers);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "secret_store:alpha:SHARED_KEY");
  EXPECT_EQ(listed[1].id, "secret_store:beta:SHARED_KEY");
  EXPECT_EQ(listed[1].provider_display_name, "Beta");
  EXPECT_EQ(listed[0].name, "SHARED_KEY");
  EXPECT_EQ(listed[0].storage, ProviderSecretStorage::SecretStore);
  EXPECT_TRUE(listed[0].configured && listed[0].has_secret && listed[0].can_delete);
  EXPECT_FALSE(listed[0].can_configure);
  EXPECT_EQ(listed[0].status, ProviderSecretStatus::Unknown);
}

TEST_F(ProviderSecretsTest, HuggingFaceEntryIsOfferedWithOrWithoutAToken) {
  const auto none = build_huggingface_oauth_secret(std::nullopt);
  EXPECT_EQ(none.id, "provider_cache:huggingface");
  EXPECT_EQ(none.provider_display_name, "Hugging Face");
  EXPECT_EQ(none.configure_provider, "huggingface");
  EXPECT_FALSE(none.configured || none.has_secret || none.can_delete);
  EXPECT_TRUE(none.can_configure);
  EXPECT_EQ(none.status, ProviderSecretStatus::Unknown);

  huggingface_auth::OAuthToken token;
  token.access_token = "t";
  EXPECT_EQ(build_huggingface_oauth_secret(token).status, ProviderSecretStatus::Unknown);
  token.expires_at = at("2001-01-01T00:00:00Z");
  const auto expired = build_huggingface_oauth_secret(token);
  EXPECT_TRUE(expired.configured && expired.has_secret && expired.can_delete && expired.can_configure);
  EXPECT_EQ(expired.status, ProviderSecretStatus::Expired);
  EXPECT_EQ(expired.expires_at, token.expires_at);
}

TEST_F(ProviderSecretsTest, UnconfigureClearsTheFlagAndTheConfiguredSetting) {
  mark_configured("ollama");
  ASSERT_TRUE(unconfigure_provider(Config::global(), "ollama").has_value());
  auto entry = config::providers::get_provider_entry(Config::global(), "ollama");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->configured);
  EXPECT_EQ(entry->model, "m");
  EXPECT_FALSE(has_configured_setting("ollama"));

  ASSERT_TRUE(unconfigure_provider(Config::global(), "never_set_up").has_value());
  EXPECT_FALSE(config::providers::get_provider_entry(Config::global(), "never_set_up"));
}

TEST_F(ProviderSecretsTest, ListCoversStoredSecretsCachesAndHuggingFaceSorted) {
  ASSERT_TRUE(Config::global().set_secret<std::string>("OPENAI_API_KEY", "sk").has_value());
  ASSERT_TRUE(Config::global().set_secret<std::string>("NOT_A_PROVIDER_KEY", "x").has_value());
  write("databricks/oauth/a.json", R"({"expires_at":"2040-01-01T00:00:00Z"})");
  write("databricks/oauth/b.json", R"({"expires_at":"2039-01-01T00:00:00Z"})");

  auto listed = list_provider_secrets();
  ASSERT_TRUE(listed.has_value()) << listed.error().full_message();
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"provider_cache:databricks", "provider_cache:huggingface",
                                           "secret_store:openai:OPENAI_API_KEY"}));
  EXPECT_EQ((*listed)[0].provider_display_name, "Databricks");
  EXPECT_EQ((*listed)[0].expires_at, at("2039-01-01T00:00:00Z"));
  EXPECT_FALSE((*listed)[1].configured);
  EXPECT_TRUE((*listed)[1].can_configure);
}

TEST_F(ProviderSecretsTest, DeletingTheDatabricksCacheUnconfiguresBothSharers) {
  for (const char* provider : {"databricks", "databricks_v2"}) {
    write("databricks/oauth/a.json", "{}");
    mark_configured("databricks");
    mark_configured("databricks_v2");
    mark_configured("ollama");
    ASSERT_TRUE(delete_provider_secret(fmt::format("provider_cache:{}", provider)).has_value()) << provider;
    EXPECT_FALSE(fs::exists(config_path("databricks/oauth"))) << provider;
    EXPECT_FALSE(is_configured("databricks") || is_configured("databricks_v2")) << provider;
    EXPECT_FALSE(has_configured_setting("databricks") || has_configured_setting("databricks_v2")) << provider;
    EXPECT_TRUE(is_configured("ollama"));
  }
}

TEST_F(ProviderSecretsTest, MalformedOrUnknownIdentifiersAreInvalid) {
  ASSERT_TRUE(Config::global().set_secret<std::string>("OPENAI_API_KEY", "sk").has_value());
  for (const char* id : {"provider_cache:", "provider_cache:a.b", "provider_cache:muse_code", "provider_cache:Databricks",
                         "cache:databricks", "", "secret_store:openai", "secret_store:openai:OPENAI_API_KEY:x",
                         "secret_store:openai:OPENAI_HOST", "secret_store:anthropic:OPENAI_API_KEY"}) {
    auto deleted = delete_provider_secret(id);
    ASSERT_FALSE(deleted.has_value()) << id;
    EXPECT_EQ(deleted.error().kind(), DeleteProviderSecretError::Kind::InvalidId) << id;
    EXPECT_EQ(deleted.error().display(), fmt::format("Invalid provider secret id: '{}'", id));
  }
  EXPECT_EQ(Config::global().get_secret<std::string>("OPENAI_API_KEY").value(), "sk");
}

TEST_F(ProviderSecretsTest, DeletingAStoredSecretLeavesTheProviderConfigured) {
  ASSERT_TRUE(Config::global().set_secret<std::string>("OPENAI_API_KEY", "sk").has_value());
  mark_configured("openai");
  ASSERT_TRUE(delete_provider_secret("secret_store:openai:OPENAI_API_KEY").has_value());
  EXPECT_EQ(Config::global().get_secret<std::string>("OPENAI_API_KEY").error().kind(),
            config::ConfigError::Kind::NotFound);
  EXPECT_TRUE(is_configured("openai"));
}

TEST_F(ProviderSecretsTest, DeletingHfTokenUnconfiguresHuggingFaceOnlyWithoutAUsableSignIn) {
  ASSERT_TRUE(Config::global().set_secret<std::string>("HF_TOKEN", "hf").has_value());
  store_huggingface_token(rfc3339_in(1h));
  mark_configured("huggingface");
  ASSERT_TRUE(delete_provider_secret("secret_store:huggingface:HF_TOKEN").has_value());
  EXPECT_TRUE(is_configured("huggingface"));

  ASSERT_TRUE(Config::global().set_secret<std::string>("HF_TOKEN", "hf").has_value());
  store_huggingface_token("2001-01-01T00:00:00Z");
  ASSERT_TRUE(delete_provider_secret("secret_store:huggingface:HF_TOKEN").has_value());
  EXPECT_FALSE(is_configured("huggingface"));
  EXPECT_FALSE(has_configured_setting("huggingface"));
}

TEST_F(ProviderSecretsTest, DeletingTheHuggingFaceSignInClearsItOrChangesNothingOnFailure) {
  mark_configured("huggingface");
  // A folder in the token's place cannot be removed as a file.
  write("huggingface/oauth/tokens.json/inner", "");
  auto failed = delete_provider_secret("provider_cache:huggingface");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DeleteProviderSecretError::Kind::Cleanup);
  EXPECT_TRUE(is_configured("huggingface"));

  fs::remove_all(config_path("huggingface/oauth/tokens.json"));
  store_huggingface_token(rfc3339_in(1h));
  ASSERT_TRUE(delete_provider_secret("provider_cache:huggingface").has_value());
  EXPECT_FALSE(fs::exists(config_path("huggingface/oauth/tokens.json")));
  EXPECT_FALSE(is_configured("huggingface"));
}

}  // namespace
}  // namespace nuvex::providers::init
