#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/config/config.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/create.hpp"
#include "providers/distribution.hpp"
#include "providers/init/registry_cell.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::init {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr std::string_view kRefusal = "В VelmoRA Vodever доступен только VelmoRA.";

TEST(DistributionPolicy, OnlyExactlyOneTurnsTheModeOnAndThenOnlyTheBridgePasses) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  for (auto c : {Case{nullptr, false}, Case{"1", true}, Case{"0", false}, Case{"", false}, Case{"true", false},
                 Case{"yes", false}, Case{"11", false}, Case{" 1", false}, Case{"1 ", false}}) {
    ScopedEnv mode("VELMORA_VODEVER_ONLY", c.value);
    const std::string shown = c.value ? c.value : "<unset>";
    EXPECT_EQ(distribution_provider_allowed("openai"), !c.on) << shown;
    EXPECT_EQ(ensure_distribution_provider("no-such-provider").has_value(), !c.on) << shown;
    EXPECT_TRUE(distribution_provider_allowed("custom_velmora")) << shown;
  }
  ScopedEnv mode("VELMORA_VODEVER_ONLY", "1");
  for (const char* refused : {"openai", "Custom_velmora", "custom_velmora ", ""}) {
    auto r = ensure_distribution_provider(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), kRefusal);
  }
  EXPECT_TRUE(ensure_distribution_provider("custom_velmora"));
}

class RegistryInit : public fakes::SettingsRootTest {
 protected:
  RegistryInit()
      : SettingsRootTest({"VELMORA_VODEVER_ONLY", "NUVEX_CLIENT_CERT_PATH", "NUVEX_CLIENT_KEY_PATH",
                          "NUVEX_CA_CERT_PATH", "OPENAI_HOST", "OPENAI_BASE_URL", "OPENAI_API_KEY"}) {}

  static void write_custom(std::string_view name, std::string_view display_name = "Mine") {
    const std::string text = fmt::format(
        R"({{"name": "{}", "engine": "openai", "display_name": "{}", "base_url": "http://127.0.0.1:9/v1",
            "api_key_env": "", "requires_auth": false, "models": [{{"name": "m1"}}]}})",
        name, display_name);
    fakes::write_file(providers::declarative::custom_providers_dir() / fmt::format("{}.json", name), text);
  }
  static void remove_custom(std::string_view name) {
    fs::remove(providers::declarative::custom_providers_dir() / fmt::format("{}.json", name));
  }

  static std::shared_ptr<LockedRegistry> fresh() {
    auto r = init_registry();
    EXPECT_TRUE(r) << r.error().full_message();
    return std::move(r).value();
  }
};

TEST_F(RegistryInit, WithoutCustomFilesTheRegistryHoldsTheKindsInCodeAndTheBuiltInDefinitions) {
  const auto listed = fresh()->providers();
  auto count = [&](ProviderType t) { return std::ranges::count(listed, t, &ProviderListing::value_type::second); };
  EXPECT_EQ(listed.size(), 83u);
  EXPECT_EQ(count(ProviderType::Preferred), 16);
  EXPECT_EQ(count(ProviderType::Builtin), 19);
  EXPECT_EQ(count(ProviderType::Declarative), 48);
}

TEST_F(RegistryInit, KindsOfEveryFamilyAreListedAndFound) {
  const auto registry = fresh();
  const auto listed = registry->providers();
  // Kinds in code, definitions on the OpenAI and Anthropic engines, a local
  // agent program, the hosted Ollama engine and an organisation's endpoint.
  for (const char* name : {"openai", "openrouter", "tetrate", "cerebras", "minimax", "claude-code", "ollama_cloud",
                           "snowflake"}) {
    EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& e) { return e.first.name == name; })) << name;
    EXPECT_TRUE(registry->get(name)) << name;
  }
}

TEST_F(RegistryInit, NamesAreCaseSensitive) {
  const auto registry = fresh();
  EXPECT_TRUE(registry->get("openai"));
  EXPECT_EQ(registry->get("OpenAI").error().message(), "Unknown provider: OpenAI");
  EXPECT_EQ(get_from_registry("OpenAI").error().message(), "Unknown provider: OpenAI");
  EXPECT_EQ(inventory_identity("OpenAI").error().message(), "Unknown provider: OpenAI");
}

TEST_F(RegistryInit, DesktopOnlyModeRefusesOtherNamesBeforeTheRegistryAndListsOnlyTheBridge) {
  ScopedEnv mode("VELMORA_VODEVER_ONLY", "1");
  EXPECT_EQ(create("openai", {}).error().message(), kRefusal);
  EXPECT_EQ(create_with_working_dir("openai", {}, "/w").error().message(), kRefusal);
  EXPECT_EQ(get_from_registry("custom_velmora").error().message(), "Unknown provider: custom_velmora");
  EXPECT_TRUE(fresh()->providers().empty());
}

TEST_F(RegistryInit, ACustomFileNamedLikeAKindReplacesItAndItsRemovalBringsTheKindBack) {
  const auto registry = fresh();
  ASSERT_TRUE(registry->cleanup_for("github_copilot"));
  write_custom("openai");
  write_custom("github_copilot");
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_EQ(registry->get("openai")->provider_type, ProviderType::Custom);
  EXPECT_EQ(registry->get("github_copilot")->provider_type, ProviderType::Custom);
  EXPECT_FALSE(registry->cleanup_for("github_copilot"));

  remove_custom("openai");
  remove_custom("github_copilot");
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_EQ(registry->get("openai")->provider_type, ProviderType::Preferred);
  EXPECT_EQ(registry->get("github_copilot")->provider_type, ProviderType::Builtin);
  EXPECT_TRUE(registry->cleanup_for("github_copilot"));
}

TEST_F(RegistryInit, ARefreshPicksUpCreatedUpdatedAndRemovedFiles) {
  const auto registry = fresh();
  EXPECT_FALSE(registry->get("custom_mine"));
  write_custom("custom_mine", "First");
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_EQ(registry->get("custom_mine")->metadata.display_name, "First");
  EXPECT_EQ(registry->providers().size(), 84u);

  write_custom("custom_mine", "Second");
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_EQ(registry->get("custom_mine")->metadata.display_name, "Second");

  remove_custom("custom_mine");
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_EQ(registry->get("custom_mine").error().message(), "Unknown provider: custom_mine");
  EXPECT_EQ(registry->providers().size(), 83u);
  EXPECT_EQ(registry->get("custom_deepseek")->provider_type, ProviderType::Declarative);
}

TEST_F(RegistryInit, AFailedRefreshKeepsTheProvidersItCouldNotRead) {
  const auto registry = fresh();
  write_custom("custom_mine");
  ASSERT_TRUE(registry->refresh_custom_providers());

  // A folder that cannot be listed.
  fs::remove_all(providers::declarative::custom_providers_dir());
  std::ofstream(providers::declarative::custom_providers_dir()) << "not a folder";
  auto failed = registry->refresh_custom_providers();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(registry->get("custom_mine"));
  EXPECT_TRUE(registry->get("custom_deepseek"));

  fs::remove(providers::declarative::custom_providers_dir());
  ASSERT_TRUE(registry->refresh_custom_providers());
  EXPECT_FALSE(registry->get("custom_mine"));
}

TEST_F(RegistryInit, ReadersNeverMissAProviderWhileRefreshesRun) {
  const auto registry = fresh();
  write_custom("custom_mine");
  ASSERT_TRUE(registry->refresh_custom_providers());

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop || lookups == 0) {
      for (const char* name : {"custom_mine", "custom_deepseek", "openai"})
        if (!registry->get(name)) ++misses;
      ++lookups;
    }
  });
  for (int i = 0; i < 20; ++i) {
    write_custom("custom_mine", fmt::format("Mine {}", i));
    ASSERT_TRUE(registry->refresh_custom_providers());
  }
  stop = true;
  reader.join();
  EXPECT_GT(lookups, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(registry->get("custom_mine")->metadata.display_name, "Mine 19");
}

TEST_F(RegistryInit, CleanupOfANameWithoutOneSucceedsWithoutEffect) {
  EXPECT_TRUE(cleanup_provider("no-such-provider"));
  EXPECT_TRUE(cleanup_provider("openai"));
  const auto registry = fresh();
  EXPECT_FALSE(registry->cleanup_for("openai"));
  EXPECT_FALSE(registry->cleanup_for("no-such-provider"));
}

TEST_F(RegistryInit, HalfSetTlsSettingsFailTheBuildUntilTheyAreCompleted) {
  RegistryCell cell;
  {
    ScopedEnv cert("NUVEX_CLIENT_CERT_PATH", "/tls/client.pem");
    auto failed = cell.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to load provider TLS config");
    EXPECT_EQ(failed.error().full_message(),
              "failed to load provider TLS config: Client certificate provided (NUVEX_CLIENT_CERT_PATH) but no "
              "private key (NUVEX_CLIENT_KEY_PATH)");

    ScopedEnv key("NUVEX_CLIENT_KEY_PATH", "/tls/client.key");
    auto built = cell.get();
    ASSERT_TRUE(built) << built.error().full_message();
    const auto expected = provider_types::TlsConfig{}.with_client_cert_and_key("/tls/client.pem", "/tls/client.key");
    EXPECT_EQ((*built)->get("openai")->tls_config, expected);
    EXPECT_EQ((*built)->get("custom_deepseek")->tls_config, expected);
  }
  {
    ScopedEnv key("NUVEX_CLIENT_KEY_PATH", "/tls/client.key");
    auto failed = RegistryCell().get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_message(),
              "failed to load provider TLS config: Client private key provided (NUVEX_CLIENT_KEY_PATH) but no "
              "certificate (NUVEX_CLIENT_CERT_PATH)");
  }
}

TEST(RegistryCellTest, ConcurrentFirstUsesShareOneBuildAndAFailedBuildIsRetried) {
  const fakes::SettingsRoot settings_root;
  std::atomic<int> builds{0};
  RegistryCell cell([&]() -> base::Result<std::shared_ptr<LockedRegistry>> {
    if (builds++ == 0) return base::fail("first build fails");
    return std::make_shared<LockedRegistry>(ProviderRegistry());
  });
  EXPECT_EQ(cell.get().error().message(), "first build fails");

  std::vector<std::shared_ptr<LockedRegistry>> seen(8);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&] { slot = cell.get().value_or(nullptr); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(builds, 2);
  ASSERT_NE(seen[0], nullptr);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST_F(RegistryInit, CreatesTheOpenAiProviderFromTheSettingsEndToEnd) {
  fakes::RecordingServer server([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content(R"({"object":"list","data":[{"id":"gpt-b","object":"model"},{"id":"gpt-a","object":"model"}]})",
                    "application/json");
  });
  ScopedEnv host("OPENAI_HOST", server.origin().c_str());
  ScopedEnv key("OPENAI_API_KEY", "sk-loopback");

  auto first = create("openai", {});
  ASSERT_TRUE(first) << first.error().full_message();
  auto second = create_with_working_dir("openai", {}, root());
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ((*first)->get_name(), "openai");

  auto models = (*first)->fetch_supported_models({});
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, (std::vector<std::string>{"gpt-a", "gpt-b"}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-loopback");
}

}  // namespace
}  // namespace nuvex::providers::init
