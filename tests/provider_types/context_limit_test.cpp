#include "provider_types/context_limit.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/scoped_catalog.hpp"

namespace nuvex::provider_types {
namespace {

using testing::model_record;
using testing::ScopedCatalog;
using Discovered = std::expected<std::optional<std::size_t>, ProviderError>;

canonical::CanonicalModelRegistry catalog_with(std::string_view provider, std::string_view model,
                                               std::size_t limit) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, provider, model, model_record(limit, std::nullopt, std::nullopt));
  return catalog;
}

ContextLimitDiscovery discovering(Discovered answer, int* calls = nullptr) {
  return [answer, calls] {
    if (calls) ++*calls;
    return answer;
  };
}

TEST(ContextLimitResolver, ConfiguredLimitMatchesExactlyThenUniquelyIgnoringCase) {
  ScopedCatalog scoped(catalog_with("openai", "GPT-4O", 111));
  auto resolver = ContextLimitResolver("openai").with_configured_limits({{"GPT-4o", 1}, {"gpt-4o", 2}, {"Mini", 3}});

  EXPECT_EQ(resolver.configured_limit("gpt-4o"), 2u);
  EXPECT_EQ(resolver.configured_limit("GPT-4O"), std::nullopt);  // two keys match ignoring case
  EXPECT_EQ(resolver.configured_limit("mini"), 3u);
  EXPECT_EQ(resolver.resolve_local("gpt-4o", std::nullopt), 2u);
  EXPECT_EQ(resolver.resolve_local("GPT-4O", std::nullopt), 111u);
  EXPECT_EQ(resolver.resolve_local("unknown", std::nullopt), ContextLimitResolver::kFallbackLimit);
}

TEST(ContextLimitResolver, ConfiguredLimitsAreReplacedAndLaterPairsWin) {
  auto resolver = ContextLimitResolver("p")
                      .with_configured_limits({{"a", 1}, {"a", 5}})
                      .with_configured_limits({{"b", 2}, {"b", 7}});
  EXPECT_EQ(resolver.configured_limit("a"), std::nullopt);
  EXPECT_EQ(resolver.configured_limit("b"), 7u);
}

TEST(ContextLimitResolver, ExplicitLimitIsUsedAsIs) {
  ScopedCatalog scoped(catalog_with("p", "m", 111));
  auto resolver = ContextLimitResolver("p").with_configured_limits({{"m", 5}});
  int calls = 0;
  EXPECT_EQ(resolver.resolve_local("m", 0), 0u);
  EXPECT_EQ(resolver.resolve("m", 0, discovering(std::optional<std::size_t>(9), &calls)), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(ContextLimitResolver, DiscoveryRunsOnlyWithoutExplicitOrConfiguredLimit) {
  ScopedCatalog scoped(catalog_with("p", "m", 111));
  auto resolver = ContextLimitResolver("p").with_configured_limits({{"configured", 5}});
  int calls = 0;
  EXPECT_EQ(resolver.resolve("configured", std::nullopt, discovering(std::optional<std::size_t>(9), &calls)), 5u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(resolver.resolve("m", std::nullopt, discovering(std::optional<std::size_t>(9), &calls)), 9u);
  EXPECT_EQ(calls, 1);
}

TEST(ContextLimitResolver, EmptyOrZeroDiscoveryFallsThroughToCatalogThenFallback) {
  ScopedCatalog scoped(catalog_with("p", "m", 111));
  ContextLimitResolver resolver("p");
  base::log::Capture logs;
  for (const Discovered& answer : {Discovered(std::optional<std::size_t>(0)), Discovered(std::nullopt)}) {
    EXPECT_EQ(resolver.resolve("m", std::nullopt, discovering(answer)), 111u);
    EXPECT_EQ(resolver.resolve("other", std::nullopt, discovering(answer)), ContextLimitResolver::kFallbackLimit);
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(ContextLimitResolver, FailedDiscoveryWarnsOnceAndFallsBack) {
  ContextLimitResolver resolver("acme");
  base::log::Capture logs;
  EXPECT_EQ(resolver.resolve("m", std::nullopt, discovering(std::unexpected(ProviderError::network_error("down")))),
            ContextLimitResolver::kFallbackLimit);
  ASSERT_EQ(logs.records().size(), 1u);
  const auto& record = logs.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Warn);
  EXPECT_EQ(record.message, "Context-limit discovery failed; falling back");
  using Field = std::pair<std::string, std::string>;
  EXPECT_EQ(record.fields,
            (std::vector<Field>{{"provider", "acme"}, {"model", "m"}, {"error", "Network error: down"}}));
}

}  // namespace
}  // namespace nuvex::provider_types
