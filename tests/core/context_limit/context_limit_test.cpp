#include "core/context_limit/context_limit.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/context_limit.hpp"
#include "providers/declarative/custom_providers.hpp"

namespace nuvex::context_limit {
namespace {

using provider_types::ContextLimitResolver;
using provider_types::ProviderError;

// Records what it is asked and answers a fixed limit unless one is given.
class AnsweringProvider : public provider_types::Provider {
 public:
  std::string get_name() const override { return "answering"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(const provider_types::ModelConfig&,
                                                                       std::string_view,
                                                                       const std::vector<conversation::Message>&,
                                                                       const std::vector<mcp::Tool>&,
                                                                       const base::CancellationToken&) const override {
    return std::unexpected(ProviderError::not_implemented("no streaming here"));
  }
  std::size_t get_context_limit(std::string_view, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken&) const override {
    ++calls;
    given = explicit_limit;
    return explicit_limit.value_or(200000);
  }

  // A probe that counts its runs, handed out unless the limit is given.
  std::move_only_function<void(const base::CancellationToken&)> context_limit_probe(
      std::string_view, std::optional<std::size_t> explicit_limit) const override {
    if (explicit_limit) return {};
    return [this](const base::CancellationToken&) { ++probes; };
  }

  mutable int calls = 0;
  mutable std::optional<std::size_t> given;
  mutable int probes = 0;
};

class ContextLimit : public fakes::SettingsRootTest {
 protected:
  ContextLimit() : SettingsRootTest({"NUVEX_CONTEXT_LIMIT"}) {}
};

TEST_F(ContextLimit, OverrideWinsForEveryProviderAndModel) {
  testing::ScopedEnv env("NUVEX_CONTEXT_LIMIT", "32000");
  AnsweringProvider provider;
  EXPECT_EQ(get_context_limit(provider, "any-model", {}).value(), 32000u);
  EXPECT_EQ(provider.given, 32000u);
  EXPECT_EQ(get_local_context_limit("aws_bedrock", "m").value(), 32000u);
  EXPECT_EQ(get_local_context_limit("custom_deepseek", "deepseek-chat").value(), 32000u);
}

TEST_F(ContextLimit, OverrideFromTheSettingsFile) {
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CONTEXT_LIMIT", 64000));
  EXPECT_EQ(get_local_context_limit("nobody", "m").value(), 64000u);
}

TEST_F(ContextLimit, WithoutOverrideTheProviderDecides) {
  AnsweringProvider provider;
  EXPECT_EQ(get_context_limit(provider, "m", {}).value(), 200000u);
  EXPECT_EQ(provider.calls, 1);
  EXPECT_EQ(provider.given, std::nullopt);
}

TEST_F(ContextLimit, UnreadableOverrideFailsBothWithoutAskingTheProvider) {
  struct Case {
    const char* value;
    std::string display;  // empty: only the kind is checked
  };
  const Case cases[] = {
      {"0", "Failed to deserialize value: NUVEX_CONTEXT_LIMIT must be greater than 0"},
      {"-5", ""},
      {"1.5", ""},
      {"lots", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ScopedEnv env("NUVEX_CONTEXT_LIMIT", c.value);
    AnsweringProvider provider;
    auto live = get_context_limit(provider, "m", {});
    auto local = get_local_context_limit("custom_deepseek", "deepseek-chat");
    ASSERT_FALSE(live);
    ASSERT_FALSE(local);
    EXPECT_EQ(provider.calls, 0);
    EXPECT_EQ(live.error().kind(), config::ConfigError::Kind::DeserializeError);
    EXPECT_EQ(local.error(), live.error());
    if (!c.display.empty()) {
      EXPECT_EQ(live.error().display(), c.display);
    }
  }
}

TEST_F(ContextLimit, LocalResolutionFromDeclarativeModelsThenCatalog) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "custom_acme", "catalogued", testing::model_record(400000, std::nullopt, std::nullopt));
  testing::ScopedCatalog scoped(std::move(catalog));

  providers::declarative::DeclarativeProviderConfig acme;
  acme.name = "custom_acme";
  acme.display_name = "Acme";
  acme.base_url = "http://127.0.0.1:9/v1";
  acme.models.push_back({.name = "big", .context_limit = 1000000});
  acme.models.push_back({.name = "unsized"});
  acme.models.push_back({.name = "zeroed", .context_limit = 0});
  ASSERT_TRUE(providers::declarative::persist_custom_provider(acme));

  struct Case {
    const char* provider;
    const char* model;
    std::size_t want;
  };
  const Case cases[] = {
      {"custom_acme", "big", 1000000},
      {"custom_acme", "unsized", ContextLimitResolver::kFallbackLimit},
      {"custom_acme", "zeroed", ContextLimitResolver::kFallbackLimit},
      {"custom_acme", "catalogued", 400000},
      {"alibaba", "qwen3-max", 262144},  // a built-in definition
      {"no_such_provider", "big", ContextLimitResolver::kFallbackLimit},
      {"aws_bedrock", "anthropic.claude-x", ContextLimitResolver::kFallbackLimit},  // listed without a limit
      {"aws_bedrock", "Google.Gemma-4-31B", 262144},  // the Bedrock table's own limit, any ASCII case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    EXPECT_EQ(get_local_context_limit(c.provider, c.model).value(), c.want);
  }
}

TEST_F(ContextLimit, DiscoveryStartsAheadOnlyWhenTheProviderWouldAsk) {
  struct Case {
    const char* override_value;  // null: unset
    int handed_over;
  };
  for (const Case c : {Case{nullptr, 1}, Case{"32000", 0}, Case{"0", 0}}) {
    SCOPED_TRACE(c.override_value ? c.override_value : "unset");
    testing::ScopedEnv env("NUVEX_CONTEXT_LIMIT", c.override_value);
    auto provider = std::make_shared<AnsweringProvider>();
    std::vector<std::move_only_function<void(const base::CancellationToken&)>> handed;
    start_context_limit_discovery(provider, "m", [&](auto work) { handed.push_back(std::move(work)); });
    ASSERT_EQ(static_cast<int>(handed.size()), c.handed_over);
    for (auto& work : handed) work(base::CancellationToken());
    EXPECT_EQ(provider->probes, c.handed_over);
    EXPECT_EQ(provider->calls, 0);
  }
}

}  // namespace
}  // namespace nuvex::context_limit
