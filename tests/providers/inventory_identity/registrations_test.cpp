#include "providers/inventory_identity/registrations.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/config/config.hpp"
#include "providers/builtin_kinds.hpp"
#include "providers/init/create.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::inventory_identity {
namespace {

namespace fs = std::filesystem;
using config::Config;
using providers::init::ensure_refresh_identity_current;
using provider_types::ConfigKey;
using provider_types::ProviderMetadata;
using testing::ScopedEnv;

class RegistrationsTest : public fakes::SettingsRootTest {
 protected:
  static ProviderMetadata metadata() {
    return ProviderMetadata("acme", "Acme", "", "m", {}, "",
                            {ConfigKey("ACME_INV_KEY", true, true, std::nullopt)});
  }
  static InventoryIdentityInput identity_of(const InventoryRegistration& r) {
    auto input = (*r.identity)();
    EXPECT_TRUE(input) << input.error().message();
    return input ? std::move(*input) : InventoryIdentityInput("", "");
  }
  static std::string key_of(const InventoryRegistration& r) {
    return std::move(identity_of(r)).into_identity().value().inventory_key;
  }
  static bool configured(const InventoryRegistration& r) { return (*r.configured)(); }
  static InventoryIdentityInput providers_identity(std::string_view name) {
    auto input = providers::init::inventory_identity(name);
    EXPECT_TRUE(input) << input.error().message();
    return input ? std::move(*input) : InventoryIdentityInput("", "");
  }
};

TEST_F(RegistrationsTest, WithoutRegistrationTheMetadataDefaultsApplyAndNoRefresh) {
  ScopedEnv key("ACME_INV_KEY", nullptr);
  auto resolvers = InventoryResolvers::for_metadata(metadata(), std::nullopt);
  EXPECT_FALSE(resolvers.supports_refresh);
  EXPECT_FALSE((*resolvers.configured)());
  auto input = (*resolvers.identity)();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->provider_id, "acme");
  EXPECT_EQ(input->provider_family, "acme");
  EXPECT_TRUE(input->secret_inputs.empty());

  ScopedEnv set("ACME_INV_KEY", "k");
  EXPECT_TRUE((*resolvers.configured)());
  EXPECT_EQ((*resolvers.identity)()->secret_inputs.at("ACME_INV_KEY"), "k");
}

TEST_F(RegistrationsTest, MarkerIsRecognisedByInstanceNotByBehaviour) {
  auto marker = DEFAULT_INVENTORY_IDENTITY_RESOLVER();
  EXPECT_EQ(marker, DEFAULT_INVENTORY_IDENTITY_RESOLVER());
  auto called = (*marker)();
  ASSERT_FALSE(called);
  EXPECT_NE(called.error().message().find("default inventory identity resolver marker"), std::string::npos);

  auto from_marker = InventoryResolvers::for_metadata(metadata(), registrations::refresh_only());
  EXPECT_NE(from_marker.identity, marker);
  EXPECT_EQ((*from_marker.identity)()->provider_id, "acme");
  EXPECT_TRUE(from_marker.supports_refresh);

  // Same behaviour, other instance: the registration's own resolver.
  auto lookalike = make_identity_resolver([m = marker] { return (*m)(); });
  auto own = InventoryResolvers::for_metadata(metadata(), InventoryRegistration{lookalike, nullptr, true});
  EXPECT_EQ(own.identity, lookalike);
  EXPECT_FALSE((*own.identity)());
}

TEST_F(RegistrationsTest, WithConfiguredReplacesOnlyTheTest) {
  ScopedEnv key("ACME_INV_KEY", nullptr);
  auto always = make_configured_test([] { return true; });
  auto registration = registrations::refresh_only().with_configured(always);
  EXPECT_EQ(registration.configured, always);
  EXPECT_EQ(registration.identity, DEFAULT_INVENTORY_IDENTITY_RESOLVER());
  EXPECT_TRUE(registration.supports_refresh);

  auto resolvers = InventoryResolvers::for_metadata(metadata(), std::move(registration));
  EXPECT_EQ(resolvers.configured, always);

  auto replaced = providers::ollama_inventory().with_configured(always);
  EXPECT_EQ(replaced.configured, always);
}

TEST_F(RegistrationsTest, RefreshSupportAndIdentityKindPerProvider) {
  struct Case {
    const char* name;
    InventoryRegistration registration;
    bool default_identity;
    bool own_test;
    bool supports_refresh;
  };
  const Case cases[] = {
      {"refresh_only", registrations::refresh_only(), true, false, true},
      {"google", providers::google_inventory(), false, false, true},
      {"ollama", providers::ollama_inventory(), false, true, true},
      {"openai", providers::openai_inventory(), false, true, true},
      {"anthropic", providers::anthropic_inventory(), false, false, true},
      {"azure_foundry", providers::azure_foundry_inventory(), false, true, true},
      {"huggingface", providers::huggingface_inventory(), false, true, false},
      {"xai_oauth", providers::xai_oauth_inventory(), true, true, true},
      {"gemini_oauth", providers::gemini_oauth_inventory(), true, true, false},
      {"chatgpt_codex", providers::chatgpt_codex_inventory(), true, true, false},
      {"kimi_code", providers::kimi_code_inventory(), true, true, true},
      {"muse_code", providers::muse_code_inventory(), true, true, true},
      {"pi-acp", providers::pi_acp_inventory(), false, true, true},
      {"amp-acp", providers::amp_acp_inventory(), false, true, false},
      {"codex-acp", providers::codex_acp_inventory(), false, true, true},
      {"claude-acp", providers::claude_acp_inventory(), false, true, true},
      {"copilot-acp", providers::copilot_acp_inventory(), false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.registration.identity == DEFAULT_INVENTORY_IDENTITY_RESOLVER(), c.default_identity) << c.name;
    EXPECT_EQ(c.registration.configured != nullptr, c.own_test) << c.name;
    EXPECT_EQ(c.registration.supports_refresh, c.supports_refresh) << c.name;
  }
}

TEST_F(RegistrationsTest, OllamaDefaultHostIsNotConfiguredButTheSameHostSetIs) {
  auto ollama = providers::ollama_inventory();
  std::string unset_key;
  {
    ScopedEnv host("OLLAMA_HOST", nullptr);
    EXPECT_EQ(identity_of(ollama).public_inputs.at("host"), "http://localhost:11434");
    EXPECT_FALSE(configured(ollama));
    unset_key = key_of(ollama);
  }
  ScopedEnv host("OLLAMA_HOST", "http://localhost:11434");
  EXPECT_TRUE(configured(ollama));
  EXPECT_EQ(key_of(ollama), unset_key);
}

TEST_F(RegistrationsTest, OpenAiIsConfiguredByAnotherHostOrByAKey) {
  auto openai = providers::openai_inventory();
  ScopedEnv key("OPENAI_API_KEY", nullptr);
  {
    ScopedEnv host("OPENAI_HOST", "https://api.openai.com");
    EXPECT_FALSE(configured(openai));
  }
  {
    ScopedEnv host("OPENAI_HOST", "http://127.0.0.1:8080");
    EXPECT_TRUE(configured(openai));
  }
  ScopedEnv host("OPENAI_HOST", nullptr);
  ScopedEnv base_path("OPENAI_BASE_PATH", nullptr);
  ScopedEnv organization("OPENAI_ORGANIZATION", "org-1");
  ScopedEnv with_key("OPENAI_API_KEY", "sk-1");
  EXPECT_TRUE(configured(openai));
  auto input = identity_of(openai);
  EXPECT_EQ(input.public_inputs, (std::map<std::string, std::string>{{"base_path", "v1/chat/completions"},
                                                                      {"host", "https://api.openai.com"},
                                                                      {"organization", "org-1"}}));
  EXPECT_EQ(input.secret_inputs, (std::map<std::string, std::string>{{"api_key", "sk-1"}}));
}

TEST_F(RegistrationsTest, HostSetToTheEmptyStringIsUsedAsItIs) {
  ScopedEnv host("GOOGLE_HOST", "");
  EXPECT_EQ(identity_of(providers::google_inventory()).public_inputs.at("host"), "");
}

TEST_F(RegistrationsTest, AnthropicHeadersOnlyFromAMapSecret) {
  auto anthropic = providers::anthropic_inventory();
  {
    ScopedEnv headers("ANTHROPIC_CUSTOM_HEADERS", R"({"X-B": "2", "X-A": "1"})");
    EXPECT_EQ(identity_of(anthropic).secret_inputs.at("headers"), R"({"X-A":"1","X-B":"2"})");
  }
  ScopedEnv headers("ANTHROPIC_CUSTOM_HEADERS", "X-A: 1");
  EXPECT_FALSE(identity_of(anthropic).secret_inputs.contains("headers"));
}

TEST_F(RegistrationsTest, AzureFoundryConfiguredByEndpointKindAndModel) {
  struct Case {
    const char* endpoint;
    const char* model;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "gpt-4o", false},
      {"   ", "gpt-4o", false},
      {"https://acme.services.ai.azure.com/api/projects/p1", nullptr, true},
      {"https://acme.services.ai.azure.com", nullptr, true},
      {"https://acme.eastus.models.example", nullptr, false},
      {"https://acme.eastus.models.example", "  ", false},
      {"https://acme.eastus.models.example", "gpt-4o", true},
  };
  auto azure = providers::azure_foundry_inventory();
  for (const auto& c : cases) {
    ScopedEnv endpoint("AZURE_FOUNDRY_ENDPOINT", c.endpoint);
    ScopedEnv model("AZURE_FOUNDRY_MODEL", c.model);
    EXPECT_EQ(configured(azure), c.want) << (c.endpoint ? c.endpoint : "(unset)") << " / " << (c.model ? c.model : "(unset)");
  }
}

TEST_F(RegistrationsTest, RefreshIdentityCheckFailsOnceTheKeyChangedOrTheProviderIsGone) {
  ScopedEnv host("OPENAI_HOST", nullptr);
  ScopedEnv key("OPENAI_API_KEY", "sk-planned");
  auto planned = std::move(providers_identity("openai")).into_identity().value();
  EXPECT_TRUE(ensure_refresh_identity_current("openai", planned));
  {
    ScopedEnv changed("OPENAI_API_KEY", "sk-changed");
    auto r = ensure_refresh_identity_current("openai", planned);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "provider inventory identity changed before refresh completed");
  }
  auto gone = ensure_refresh_identity_current("custom_gone", InventoryIdentity{"custom_gone", "custom_gone", planned.inventory_key});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Unknown provider: custom_gone");
}

// A fake agent command in a folder of its own, put first on PATH.
class AcpCommandTest : public RegistrationsTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", fmt::format("{}:{}:{}", (dir_ / "a").string(), (dir_ / "b").string(), old ? old : "").c_str());
  }
  fs::path install(const char* folder, const char* command) {
    auto file = dir_ / folder / command;
    fakes::write_file(file, "#!/bin/sh\n");
    fakes::set_mode(file, 0755);
    return file;
  }

  const fs::path dir_ = root() / "commands";
  std::optional<ScopedEnv> path_;
};

TEST_F(AcpCommandTest, CommandIsResolvedAndItsPathIsTheIdentity) {
  struct Case {
    InventoryRegistration registration;
    const char* provider;
    const char* command;
  };
  const Case cases[] = {
      {providers::claude_acp_inventory(), "claude-acp", "claude-agent-acp"},
      {providers::copilot_acp_inventory(), "copilot-acp", "copilot"},
      {providers::amp_acp_inventory(), "amp-acp", "amp-acp"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(configured(c.registration)) << c.command;
    EXPECT_FALSE((*c.registration.identity)()) << c.command;

    auto in_b = install("b", c.command);
    EXPECT_TRUE(configured(c.registration)) << c.command;
    auto input = identity_of(c.registration);
    EXPECT_EQ(input.provider_id, c.provider);
    EXPECT_EQ(input.provider_family, c.provider);
    EXPECT_EQ(input.public_inputs, (std::map<std::string, std::string>{{"command", in_b.string()}}));
    const auto key_b = key_of(c.registration);

    auto in_a = install("a", c.command);
    EXPECT_EQ(identity_of(c.registration).public_inputs.at("command"), in_a.string());
    EXPECT_NE(key_of(c.registration), key_b) << c.command;
  }
}

}  // namespace
}  // namespace nuvex::inventory_identity
