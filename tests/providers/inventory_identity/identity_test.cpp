#include "providers/inventory_identity/identity.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/config/config.hpp"
#include "providers/declarative_identity.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::inventory_identity {
namespace {

namespace fs = std::filesystem;
using config::Config;
using providers::declarative_inventory_identity;
using provider_types::ConfigKey;
using testing::ScopedEnv;

std::string key_of(InventoryIdentityInput input) {
  auto identity = std::move(input).into_identity();
  EXPECT_TRUE(identity) << identity.error().message();
  return identity ? identity->inventory_key : std::string();
}

// Digests of the canonical texts, computed outside this code base.
TEST(InventoryIdentityTest, KeyIsTheDigestOfTheCanonicalText) {
  struct Case {
    InventoryIdentityInput input;
    const char* canonical_text;
    const char* sha256;
  };
  const Case cases[] = {
      {InventoryIdentityInput("ollama", "ollama").with_public("host", "http://localhost:11434"),
       R"({"provider_family":"ollama","public_inputs":{"host":"http://localhost:11434"},"secret_inputs":{}})",
       "82bb44fb6dd55a4bce8a70428270934a07978b2d25e6c92edbe2b4a9c3f5e560"},
      {InventoryIdentityInput("x", "f"), R"({"provider_family":"f","public_inputs":{},"secret_inputs":{}})",
       "bf9cf3ee77b45912ea71e30c2146c93ccd3e72b1274b74be6f8b5910e3b03572"},
      // Quote, backslash and control characters escaped; solidus and non-ASCII as they are.
      {InventoryIdentityInput("x", "f").with_public("k", "a\"b\\c/d\t\xc3\xa9\x01\n"),
       "{\"provider_family\":\"f\",\"public_inputs\":{\"k\":\"a\\\"b\\\\c/d\\t\xc3\xa9\\u0001\\n\"},\"secret_inputs\":{}}",
       "3879362b99d9ad6f6c08d72e2c9dfa03b6716be731d9ac33bddbbfde8a95c8de"},
  };
  for (const auto& c : cases) {
    auto identity = InventoryIdentityInput(c.input).into_identity();
    ASSERT_TRUE(identity) << c.canonical_text;
    EXPECT_EQ(identity->inventory_key, c.sha256) << c.canonical_text;
    EXPECT_EQ(identity->provider_id, c.input.provider_id);
    EXPECT_EQ(identity->provider_family, c.input.provider_family);
  }
}

TEST(InventoryIdentityTest, WhatChangesTheKeyAndWhatDoesNot) {
  const auto base = [] {
    return InventoryIdentityInput("p", "fam").with_public("host", "h").with_secret("api_key", "k1");
  };
  const std::string base_key = key_of(base());
  struct Case {
    const char* what;
    InventoryIdentityInput input;
    bool same_key;
  };
  const Case cases[] = {
      {"other provider id", InventoryIdentityInput("q", "fam").with_public("host", "h").with_secret("api_key", "k1"),
       true},
      {"inputs added in another order",
       InventoryIdentityInput("p", "fam").with_secret("api_key", "k1").with_public("host", "h"), true},
      {"repeated key keeps the last value",
       InventoryIdentityInput("p", "fam").with_public("host", "old").with_public("host", "h").with_secret("api_key", "k1"),
       true},
      {"other family", InventoryIdentityInput("p", "fam2").with_public("host", "h").with_secret("api_key", "k1"), false},
      {"other public input", base().with_public("host", "h2"), false},
      {"extra public input", base().with_public("org", "o"), false},
      {"other api key", base().with_secret("api_key", "k2"), false},
      {"same value in the other map",
       InventoryIdentityInput("p", "fam").with_secret("host", "h").with_secret("api_key", "k1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_of(InventoryIdentityInput(c.input)) == base_key, c.same_key) << c.what;
  }
}

TEST(InventoryIdentityTest, PublicAndSecretInputsOfOneNameStayApart) {
  auto input = InventoryIdentityInput("p", "f").with_public("k", "public").with_secret("k", "secret");
  EXPECT_EQ(input.public_inputs.at("k"), "public");
  EXPECT_EQ(input.secret_inputs.at("k"), "secret");
}

TEST(InventoryIdentityTest, KeyIsLowerCaseHexAndHoldsNoSecret) {
  auto identity = InventoryIdentityInput("p", "f").with_secret("api_key", "sk-abcdef0123").into_identity();
  ASSERT_TRUE(identity);
  ASSERT_EQ(identity->inventory_key.size(), 64u);
  EXPECT_EQ(identity->inventory_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(identity->inventory_key.find("abcdef0123"), std::string::npos);
}

TEST(InventoryIdentityTest, InputThatIsNotUtf8CannotBeWritten) {
  EXPECT_FALSE(InventoryIdentityInput("p", "f").with_public("k", "\xff\xfe").into_identity());
}

TEST(SerializeStringMapTest, SortsKeysByByteAndEscapesLikeTheKey) {
  auto text = serialize_string_map({{"b", "2"}, {"a", "x\"y"}, {"B", "\xc3\xa9"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"B\":\"\xc3\xa9\",\"a\":\"x\\\"y\",\"b\":\"2\"}");
  EXPECT_EQ(serialize_string_map({}).value(), "{}");
}

// A store of its own over files in a temporary folder: the settings file and
// the secrets file hold one value of every JSON shape.
class InventorySettingsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    const char* values = R"(INV_T_EMPTY: ""
INV_T_NULL: null
INV_T_TEXT: "value"
INV_T_NUMBER: 42
INV_T_FLOAT: 0.5
INV_T_BOOL: true
INV_T_LIST: [1, "a"]
INV_T_OBJECT: {"k": "v"}
)";
    fakes::write_file(dir_ / "config.yaml", values);
    fakes::write_file(dir_ / "secrets.yaml", values);
    config_ = std::make_unique<Config>(std::vector<fs::path>{dir_ / "config.yaml"},
                                       config::FileStorage{dir_ / "secrets.yaml"});
  }

  const fs::path dir_ = root();
  std::unique_ptr<Config> config_;
};

TEST_F(InventorySettingsTest, ValuesAreNormalisedToOptionalText) {
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"INV_T_UNSET", std::nullopt}, {"INV_T_EMPTY", std::nullopt},   {"INV_T_NULL", std::nullopt},
      {"INV_T_TEXT", "value"},       {"INV_T_NUMBER", "42"},          {"INV_T_FLOAT", "0.5"},
      {"INV_T_BOOL", "true"},        {"INV_T_LIST", R"([1,"a"])"},   {"INV_T_OBJECT", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_param_value(*config_, c.key), c.want) << c.key;
    EXPECT_EQ(config_secret_value(*config_, c.key), c.want) << c.key;
  }
}

TEST_F(InventorySettingsTest, DefaultIdentityTakesSetValuesOnlyAndKeepsSecretsApart) {
  const std::vector<ConfigKey> keys = {
      ConfigKey("INV_T_TEXT", true, false, std::nullopt),
      ConfigKey("INV_T_NUMBER", false, true, std::nullopt),
      ConfigKey("INV_T_UNSET", false, false, std::string("fallback")),
      ConfigKey("INV_T_EMPTY", true, false, std::nullopt),
  };
  auto input = default_inventory_identity("id", "family", keys, *config_);
  EXPECT_EQ(input.provider_id, "id");
  EXPECT_EQ(input.provider_family, "family");
  EXPECT_EQ(input.public_inputs, (std::map<std::string, std::string>{{"INV_T_TEXT", "value"}}));
  EXPECT_EQ(input.secret_inputs, (std::map<std::string, std::string>{{"INV_T_NUMBER", "42"}}));

  // A setting set to the empty string counts as unset for the key.
  const std::vector<ConfigKey> without_empty(keys.begin(), keys.begin() + 3);
  EXPECT_EQ(key_of(default_inventory_identity("id", "family", keys, *config_)),
            key_of(default_inventory_identity("id", "family", without_empty, *config_)));
}

TEST_F(InventorySettingsTest, ConfiguredWhenEveryRequiredKeyWithoutDefaultReads) {
  struct Case {
    const char* what;
    std::vector<ConfigKey> keys;
    bool want;
  };
  const Case cases[] = {
      {"no descriptors", {}, true},
      {"only optional ones unset", {ConfigKey("INV_T_UNSET", false, false, std::nullopt)}, true},
      {"required with default unset", {ConfigKey("INV_T_UNSET", true, false, std::string("d"))}, true},
      {"required set to the empty string", {ConfigKey("INV_T_EMPTY", true, false, std::nullopt)}, true},
      {"required secret set", {ConfigKey("INV_T_TEXT", true, true, std::nullopt)}, true},
      {"required unset",
       {ConfigKey("INV_T_TEXT", true, false, std::nullopt), ConfigKey("INV_T_UNSET", true, false, std::nullopt)},
       false},
      {"required secret unset", {ConfigKey("INV_T_UNSET", true, true, std::nullopt)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(default_inventory_configured(c.keys, *config_), c.want) << c.what;
}

TEST(FallbackInventoryIdentityTest, NameIsIdAndCatalogNameIsFamilyWithoutInputs) {
  const struct {
    const char* name;
    const char* family;
  } cases[] = {{"custom_thing", "custom_thing"}, {"xai", "x-ai"}, {"gcp_vertex_ai", "google-vertex"}};
  for (const auto& c : cases) {
    auto input = fallback_inventory_identity(c.name);
    EXPECT_EQ(input.provider_id, c.name);
    EXPECT_EQ(input.provider_family, c.family) << c.name;
    EXPECT_TRUE(input.public_inputs.empty());
    EXPECT_TRUE(input.secret_inputs.empty());
  }
}

class DeclarativeIdentityTest : public fakes::SettingsRootTest {
 protected:
  static providers::declarative::DeclarativeProviderConfig provider() {
    providers::declarative::DeclarativeProviderConfig c;
    c.name = "custom_acme";
    c.engine = providers::declarative::ProviderEngine::Anthropic;
    c.base_url = "https://acme.example/v1";
    return c;
  }
};

TEST_F(DeclarativeIdentityTest, MinimalDefinition) {
  ScopedEnv toolshim("NUVEX_TOOLSHIM", nullptr);
  auto input = declarative_inventory_identity(provider());
  ASSERT_TRUE(input);
  EXPECT_EQ(input->provider_id, "custom_acme");
  EXPECT_EQ(input->provider_family, "anthropic");
  EXPECT_EQ(input->public_inputs, (std::map<std::string, std::string>{{"base_url", "https://acme.example/v1"},
                                                                       {"skip_canonical_filtering", "false"},
                                                                       {"toolshim", "false"}}));
  EXPECT_TRUE(input->secret_inputs.empty());
}

TEST_F(DeclarativeIdentityTest, EveryOptionalPartEntersUnderItsKey) {
  ScopedEnv toolshim("NUVEX_TOOLSHIM", nullptr);
  ScopedEnv key("ACME_API_KEY", "sk-acme");
  auto c = provider();
  c.catalog_provider_id = "acme_catalog";
  c.base_path = "v2/chat";
  c.dynamic_models = true;
  c.skip_canonical_filtering = true;
  c.models.push_back(provider_types::ModelInfo{.name = "m1"});
  c.models.push_back(provider_types::ModelInfo{.name = "m2"});
  c.headers = std::map<std::string, std::string>{};
  c.session_id_header_override = "X-Session";
  c.api_key_env = "ACME_API_KEY";
  c.auth = providers::declarative::AuthConfig{.command = "acme-token", .args = {}, .cwd = "/opt"};
  auto input = declarative_inventory_identity(c);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->provider_family, "acme_catalog");
  EXPECT_EQ(input->public_inputs, (std::map<std::string, std::string>{
                                      {"base_url", "https://acme.example/v1"},
                                      {"base_path", "v2/chat"},
                                      {"catalog_provider_id", "acme_catalog"},
                                      {"dynamic_models", "true"},
                                      {"skip_canonical_filtering", "true"},
                                      {"toolshim", "false"},
                                      {"models", R"(["m1","m2"])"},
                                      {"headers", "{}"},
                                      {"session_id_header_override", "X-Session"},
                                  }));
  EXPECT_EQ(input->secret_inputs, (std::map<std::string, std::string>{{"ACME_API_KEY", "sk-acme"},
                                                                       {"auth_command", "acme-token"},
                                                                       {"auth_args", "[]"},
                                                                       {"auth_cwd", "/opt"}}));
}

TEST_F(DeclarativeIdentityTest, ToolshimSettingChangesOnlyProvidersWithoutTheirOwnToolshim) {
  auto plain = provider();
  auto own = provider();
  own.toolshim = true;
  auto key_with = [](const char* setting, const providers::declarative::DeclarativeProviderConfig& c) {
    ScopedEnv toolshim("NUVEX_TOOLSHIM", setting);
    return key_of(declarative_inventory_identity(c).value());
  };
  EXPECT_NE(key_with(nullptr, plain), key_with("Yes", plain));
  EXPECT_EQ(key_with(nullptr, plain), key_with("maybe", plain));
  EXPECT_EQ(key_with(nullptr, own), key_with("on", own));
}

}  // namespace
}  // namespace nuvex::inventory_identity
