#include "providers/canonical_cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/canonical/registry.hpp"
#include "providers/declarative/custom_providers.hpp"

namespace nuvex::providers::canonical_cost {
namespace {

using canonical::CanonicalModel;
using canonical::CanonicalModelRegistry;
using canonical::Pricing;
using conversation::CostSource;
using conversation::ProviderUsage;
using conversation::Usage;

Usage usage(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
            std::optional<std::int32_t> cache_read = std::nullopt,
            std::optional<std::int32_t> cache_write = std::nullopt) {
  return Usage{.input_tokens = input,
               .output_tokens = output,
               .total_tokens = std::nullopt,
               .cache_read_input_tokens = cache_read,
               .cache_write_input_tokens = cache_write};
}

void expect_near(const std::optional<double>& got, const std::optional<double>& want, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) {
    EXPECT_NEAR(*got, *want, 1e-12);
  }
}

void expect_prices(const std::optional<Pricing>& got, const std::optional<Pricing>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  expect_near(got->input, want->input, "input");
  expect_near(got->output, want->output, "output");
  expect_near(got->cache_read, want->cache_read, "cache_read");
  expect_near(got->cache_write, want->cache_write, "cache_write");
}

TEST(PricingEstimate, CostsTheTokensAtTheirPricesPerMillion) {
  struct Case {
    const char* name;
    Pricing prices;
    Usage usage;
    std::optional<double> cost;
  };
  const std::vector<Case> cases = {
      {"cache reads at the input price", {.input = 3.0, .output = 15.0}, usage(1000, 100, 800), 0.0045},
      {"own cache prices",
       {.input = 3.0, .output = 15.0, .cache_read = 0.5, .cache_write = 4.0},
       usage(1'000'000, 0, 600'000, 200'000),
       3.0 * 0.2 + 0.5 * 0.6 + 4.0 * 0.2},
      {"cached beyond the input and a negative output",
       {.input = 3.0, .output = 15.0, .cache_read = 1.0},
       usage(100, -5, 1'000'000),
       1.0},
      {"no counts at all", {.input = 3.0, .output = 15.0}, Usage{}, 0.0},
      {"no output price", {.input = 3.0}, usage(1000, 100), std::nullopt},
      {"no input price", {.output = 15.0}, usage(1000, 100), std::nullopt},
  };
  for (const auto& c : cases) expect_near(c.prices.estimate_cost(c.usage), c.cost, c.name);
}

class CostSources : public fakes::SettingsRootTest {
 protected:
  static void write_custom(const std::string& id, const std::string& models) {
    fakes::write_file(declarative::custom_providers_dir() / (id + ".json"),
                      R"({"name": ")" + id + R"(", "engine": "openai", "display_name": "X",
                          "base_url": "http://127.0.0.1:9/v1", "models": )" +
                          models + "}");
  }
  static CanonicalModelRegistry catalog_with(const std::string& provider, const std::string& model, Pricing cost) {
    CanonicalModelRegistry r;
    CanonicalModel m;
    m.id = provider + "/" + model;
    m.name = model;
    m.limit.context = 100000;
    m.cost = cost;
    r.register_model(provider, model, m);
    return r;
  }
  static CanonicalModelRegistry empty_catalog() { return catalog_with("nobody", "nothing", {}); }
};

// The built-in definition of "scaleway" prices gpt-oss-120b at 0.15 and 0.6
// per million tokens.
TEST_F(CostSources, PricesMergeFromTheCatalogTheBuiltInDefinitionsAndTheUsersFile) {
  ASSERT_TRUE(bundled_model_info("scaleway", "gpt-oss-120b"));
  const double builtin_in = *bundled_model_info("scaleway", "gpt-oss-120b")->input_token_cost * 1e6;
  const double builtin_out = *bundled_model_info("scaleway", "gpt-oss-120b")->output_token_cost * 1e6;
  const Pricing catalog_full{.input = 3.0, .output = 15.0, .cache_read = 0.3, .cache_write = 3.75};
  struct Case {
    const char* name;
    std::optional<Pricing> catalog;
    std::optional<std::string> custom_models;
    std::optional<Pricing> expected;
  };
  const std::vector<Case> cases = {
      {"catalog prices stand", catalog_full, std::nullopt, catalog_full},
      {"a zero catalog price is completed from the built-in definition",
       Pricing{.input = 0.0, .output = 15.0, .cache_read = 0.3}, std::nullopt,
       Pricing{.input = builtin_in, .output = 15.0, .cache_read = 0.3}},
      {"built-in definition alone", std::nullopt, std::nullopt, Pricing{.input = builtin_in, .output = builtin_out}},
      {"the user's file overrides", catalog_full,
       R"([{"name": "gpt-oss-120b", "input_token_cost": 0.000001, "output_token_cost": 0.000002}])",
       Pricing{.input = 1.0, .output = 2.0, .cache_read = 0.3, .cache_write = 3.75}},
      {"a free model in the user's file is free, cache reads too", catalog_full,
       R"([{"name": "gpt-oss-120b", "input_token_cost": 0, "output_token_cost": 0}])",
       Pricing{.input = 0.0, .output = 0.0}},
      {"a model of the user's file without both costs is no source", catalog_full,
       R"([{"name": "gpt-oss-120b", "input_token_cost": 0}])", catalog_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedCatalog scoped(c.catalog ? catalog_with("scaleway", "gpt-oss-120b", *c.catalog) : empty_catalog());
    std::error_code ec;
    std::filesystem::remove(declarative::custom_providers_dir() / "scaleway.json", ec);
    if (c.custom_models) write_custom("scaleway", *c.custom_models);
    expect_prices(resolve_pricing("scaleway", "gpt-oss-120b"), c.expected);
  }

  testing::ScopedCatalog scoped(empty_catalog());
  EXPECT_EQ(resolve_pricing("velmora", "vm-1"), std::nullopt);
  write_custom("velmora", R"([{"name": "vm-1", "input_token_cost": 0.000003, "output_token_cost": 0.000015}])");
  expect_prices(resolve_pricing("velmora", "vm-1"), Pricing{.input = 3.0, .output = 15.0});
  expect_near(estimate_model_cost("velmora", "vm-1", usage(1000, 100, 800)), 0.0045, "estimate");
  EXPECT_EQ(estimate_model_cost("velmora", "vm-2", usage(1000, 100)), std::nullopt);
}

TEST_F(CostSources, ABrokenCustomFileIsReportedOnEachCallAndDropsOut) {
  testing::ScopedCatalog scoped(empty_catalog());
  struct Case {
    const char* name;
    void (*make)();
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"not JSON", [] { fakes::write_file(declarative::custom_providers_dir() / "scaleway.json", "{\"name\": "); },
       "custom provider config failed to parse; cost fallback disabled"},
      {"unreadable", [] { std::filesystem::create_directories(declarative::custom_providers_dir() / "scaleway.json"); },
       "custom provider config unreadable; cost fallback disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(declarative::custom_providers_dir() / "scaleway.json", ec);
    c.make();
    base::log::Capture capture;
    for (int call = 0; call < 2; ++call) {
      auto prices = resolve_pricing("scaleway", "gpt-oss-120b");
      ASSERT_TRUE(prices);  // from the built-in definition
      EXPECT_GT(*prices->input, 0.0);
    }
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{c.warning, c.warning}));
  }

  base::log::Capture capture;
  EXPECT_EQ(custom_file_model_info("../scaleway", "gpt-oss-120b"), std::nullopt);
  EXPECT_EQ(custom_file_model_info("absent", "gpt-oss-120b"), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CostSources, AReportedCostIsTakenAsItIsElseTheUsageIsPriced) {
  testing::ScopedCatalog scoped(catalog_with("velmora", "vm-1", {.input = 3.0, .output = 15.0}));
  ProviderUsage reported("vm-1", usage(1000, 100));
  reported.cost = 0.0;
  EXPECT_EQ(resolve_usage_cost(std::nullopt, reported),
            std::pair(std::optional(0.0), std::optional(CostSource::ProviderReported)));

  ProviderUsage unpriced("vm-1", usage(1000, 100, 800));
  EXPECT_EQ(resolve_usage_cost(std::nullopt, unpriced),
            std::pair(std::optional<double>(), std::optional<CostSource>()));
  EXPECT_EQ(resolve_usage_cost("other", unpriced), std::pair(std::optional<double>(), std::optional<CostSource>()));
  auto [cost, source] = resolve_usage_cost("velmora", unpriced);
  expect_near(cost, 0.0045, "estimate");
  EXPECT_EQ(source, CostSource::Estimated);
}

TEST(DisplayCurrency, KnownCodesBecomeSymbolsAndOthersStayAsWritten) {
  struct Case {
    std::optional<std::string> currency;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "$"}, {"", "$"},    {"  ", "$"},    {"usd", "$"},     {" eur ", "€"},
      {"GbP", "£"},        {"JPY", "¥"}, {"CHF", "CHF"}, {" chf ", "chf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency.value_or("<none>"));
    provider_types::ModelInfo info;
    info.name = "m";
    info.currency = c.currency;
    EXPECT_EQ(display_currency(info), c.shown);
  }
  EXPECT_EQ(display_currency(std::nullopt), "$");
}

}  // namespace
}  // namespace nuvex::providers::canonical_cost
