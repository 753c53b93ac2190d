#include "provider_types/canonical/name_builder.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_catalog.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical::name_builder {
namespace {

using testing::add_model;
using testing::model_record;
using testing::ScopedCatalog;

TEST(NameBuilder, MapsProviderNamesExactly) {
  EXPECT_EQ(map_provider_name("databricks_v2"), "databricks");
  EXPECT_EQ(map_provider_name("Databricks_v2"), "Databricks_v2");
  EXPECT_EQ(map_provider_name("xai_oauth"), "x-ai");
  EXPECT_EQ(map_provider_name("gcp_vertex_ai"), "google-vertex");
  EXPECT_EQ(map_provider_name("anthropic"), "anthropic");

  EXPECT_TRUE(is_meta_provider("azure_foundry"));
  EXPECT_TRUE(is_meta_provider("tetrate"));
  EXPECT_FALSE(is_meta_provider("gcp_vertex_ai"));
  EXPECT_FALSE(is_meta_provider("Azure"));
}

struct StripCase {
  std::string_view in, out;
};
constexpr StripCase kStripCases[] = {
    {"claude-3-7-sonnet-20250219", "claude-3.7-sonnet"},
    {"claude-opus-4-1@20250805", "claude-opus-4.1"},
    {"gpt-4o-2024-08-06", "gpt-4o"},
    {"gpt-4-0613", "gpt-4"},
    {"gemini-flash-latest", "gemini-flash"},
    {"llama3-70b-bedrock", "llama3-70b"},
    {"name-20250514-latest", "name"},
    {"gpt-4o", "gpt-4o"},
    {"gpt-4-1", "gpt-4.1"},
    {"claude-3-5-sonnet", "claude-3.5-sonnet"},
    {"model-10-5", "model-10-5"},  // only one digit on each side
    {"a-1-2-3-4", "a-1.2-3-4"},    // matches do not overlap
    {"x-latest-latest", "x"},      // passes repeat until nothing changes
    {"", ""},
    {"gpt-4-5", "gpt-4.5"},
    {"gpt-4-5-", "gpt-4.5-"},
    {"m-123-20250514", "m-123"},
    {"m20250514", "m20250514"},  // a date needs its dash
    {"m-2025-01-0x", "m-2025-01-0x"},
    {"m-12345", "m-12345"},
    {"m@1234", "m@1234"},
    {"m-2025-01-012", "m-2025-01-012"},
    {"latest", "latest"},
    // Beyond ASCII a digit is any decimal digit.
    {"modèle-١٢٣٤", "modèle"},
    {"modèle-3-5", "modèle-3.5"},
};

TEST(NameBuilder, StripsVersionSuffixes) {
  for (const auto& c : kStripCases) EXPECT_EQ(strip_version_suffix(c.in), c.out) << c.in;
}

TEST(NameBuilder, InfersTheOrganisationFromTheName) {
  struct Case {
    std::string_view model;
    std::optional<std::string_view> key;
  };
  for (const auto& c : {
           Case{"Claude-3-Opus", "anthropic"},
           Case{"ollama", "meta-llama"},
           Case{"o1-mini", "openai"},
           Case{"GPT-5", "openai"},
           Case{"gemma-3-27b", "google"},
           Case{"voxtral-small", "mistralai"},
           Case{"DeepSeek-R1", "deepseek"},
           Case{"qwen3-coder", "qwen"},
           Case{"grok-4", "x-ai"},
           Case{"jamba-large", "ai21"},
           Case{"command-r", "cohere"},
           Case{"glm-4.6", "zhipuai"},
           Case{"my-glm-4.6", std::nullopt},
           Case{"phi-4", std::nullopt},
       })
    EXPECT_EQ(infer_provider_from_model(c.model), c.key) << c.model;
}

CanonicalModelRegistry catalog_of(std::initializer_list<std::string_view> ids) {
  CanonicalModelRegistry c;
  for (std::string_view id : ids) {
    const auto slash = id.find('/');
    add_model(c, id.substr(0, slash), id.substr(slash + 1), model_record(1000, std::nullopt, std::nullopt));
  }
  return c;
}

TEST(MapToCanonicalModel, FindsTheCatalogIdThroughEachRoute) {
  const auto catalog = catalog_of({"anthropic/claude-sonnet-4.5", "anthropic/claude-3.5-sonnet", "openai/gpt-4o",
                                   "google-vertex/claude-opus-4.1", "databricks/Custom-Endpoint", "databricks/custom-x",
                                   "mistralai/mistral-large", "perplexity/sonar-pro"});
  struct Case {
    std::string_view provider, model;
    std::optional<std::string_view> id;
  };
  for (const auto& c : {
           // direct lookups, stripped first
           Case{"anthropic", "claude-sonnet-4-5-20250929", "anthropic/claude-sonnet-4.5"},
           Case{"anthropic", "claude-sonnet-4.5", "anthropic/claude-sonnet-4.5"},
           // a gateway path: the candidate after the marker with the inferred key
           Case{"openrouter", "anthropic/claude-sonnet-4.5", "anthropic/claude-sonnet-4.5"},
           Case{"litellm", "openai/gpt-4o-2024-08-06", "openai/gpt-4o"},
           // the family-first Claude name found in its version-first form
           Case{"openrouter", "claude-sonnet-3-5", "anthropic/claude-3.5-sonnet"},
           // a deployment prefix before the marker
           Case{"azure", "prod-gpt-4o", "openai/gpt-4o"},
           // an organisation prefix with no marker or inference after it
           Case{"proxy", "perplexity-sonar-pro", "perplexity/sonar-pro"},
           // Vertex finds its own entries, then the others' Claude names
           Case{"gcp_vertex_ai", "claude-opus-4-1@20250805", "google-vertex/claude-opus-4.1"},
           Case{"gcp_vertex_ai", "gemini-2.5-pro", std::nullopt},
           // a meta provider's own key, as written, stripped, then lower-cased
           Case{"databricks", "Custom-Endpoint", "databricks/Custom-Endpoint"},
           Case{"databricks_v2", "Custom-X-latest", "databricks/custom-x"},
           Case{"databricks", "other-endpoint", std::nullopt},
           // nothing to go by
           Case{"acme", "phi-4", std::nullopt},
           Case{"acme", "Custom-Endpoint", std::nullopt},
           Case{"anthropic", "Claude-Sonnet-4.5", std::nullopt},
       })
    EXPECT_EQ(map_to_canonical_model(c.provider, c.model, catalog), c.id) << c.provider << " " << c.model;
}

// Where a catalog holds a name both as given and stripped, the stripped one
// wins; a name that stripping leaves alone is looked up once, as it is.
TEST(MapToCanonicalModel, TriesTheStrippedNameBeforeTheNameAsGiven) {
  CanonicalModelRegistry catalog;
  for (const auto& c : kStripCases) {
    add_model(catalog, "p", c.in, model_record(1000, std::nullopt, std::nullopt));
    add_model(catalog, "p", c.out, model_record(1000, std::nullopt, std::nullopt));
  }
  for (const auto& c : kStripCases)
    EXPECT_EQ(map_to_canonical_model("p", c.in, catalog), "p/" + std::string(c.out)) << c.in;
}

TEST(MapToCanonicalModel, ACandidateCutInsideACharacterFallsBackToTheWholeName) {
  // Capital sharp s ("\xE1\xBA\x9E") lower-cases to two bytes instead of
  // three, so the marker's position in the lower-cased text falls inside it
  // in the original: the candidate stays the whole name and its organisation
  // prefix is what finds the entry.
  const auto catalog = catalog_of({"openai/\xE1\xBA\x9Egpt-4o"});
  EXPECT_EQ(map_to_canonical_model("acme", "openai-\xE1\xBA\x9Egpt-4o", catalog), "openai/\xE1\xBA\x9Egpt-4o");
}

Pricing price(std::optional<double> input, std::optional<double> output) { return {input, output, 0.1, 0.2}; }

CanonicalModelRegistry priced_catalog() {
  CanonicalModelRegistry c;
  auto add = [&](std::string_view provider, std::string_view model, Pricing cost) {
    auto m = model_record(1000, std::nullopt, std::nullopt);
    m.cost = cost;
    add_model(c, provider, model, std::move(m));
  };
  add("openai", "gpt-4o", price(2.5, 10.0));
  add("anthropic", "claude-sonnet-4.5", price(3.0, 0.0));
  add("azure", "claude-sonnet-4.5", price(4.0, 16.0));
  add("openai", "gpt-unpriced", price(std::nullopt, std::nullopt));
  add("tetrate", "gpt-unpriced", price(1.0, 0.0));
  return c;
}

TEST(MaybeGetCanonicalModel, AdjustsPricesForLocalAndHostingProviders) {
  ScopedCatalog scoped(priced_catalog());

  const auto plain = maybe_get_canonical_model("openai", "gpt-4o");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "openai/gpt-4o");
  EXPECT_EQ(plain->cost, price(2.5, 10.0));

  for (std::string_view local : {"ollama", "local"}) {
    const auto free = maybe_get_canonical_model(local, "gpt-4o");
    ASSERT_TRUE(free) << local;
    EXPECT_EQ(free->cost, Pricing{}) << local;
  }

  // A zero output price: the host's own prices stand in.
  const auto hosted = maybe_get_canonical_model("azure_foundry", "claude-sonnet-4-5");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->id, "anthropic/claude-sonnet-4.5");
  EXPECT_EQ(hosted->cost, price(4.0, 16.0));
  // A host whose own entry has no full prices gives none at all.
  EXPECT_EQ(maybe_get_canonical_model("tetrate", "gpt-unpriced")->cost, Pricing{});
  // A fully priced record keeps its prices on a host too.
  EXPECT_EQ(maybe_get_canonical_model("azure", "gpt-4o")->cost, price(2.5, 10.0));

  EXPECT_EQ(maybe_get_canonical_model("openai", "gpt-nothing"), nullptr);
}

// A record is the catalog's own, not a copy, and keeps that catalog alive:
// once another one is activated, nothing else holds it (ASan reports a
// record left pointing into the freed catalog).
TEST(MaybeGetCanonicalModel, ARecordOutlivesTheActivationOfAnotherCatalog) {
  ScopedCatalog scoped(priced_catalog());
  const auto stored = maybe_get_canonical_model("openai", "gpt-4o");
  const auto free = maybe_get_canonical_model("ollama", "gpt-4o");
  ASSERT_TRUE(stored && free);
  EXPECT_EQ(stored.get(), CanonicalModelRegistry::bundled().value()->find("openai", "gpt-4o"));

  CanonicalModelRegistry other;
  add_model(other, "openai", "gpt-5", model_record(2000, std::nullopt, std::nullopt));
  ASSERT_TRUE(activate(std::move(other)).has_value());
  EXPECT_EQ(maybe_get_canonical_model("openai", "gpt-4o"), nullptr);

  EXPECT_EQ(stored->id, "openai/gpt-4o");
  EXPECT_EQ(stored->cost, price(2.5, 10.0));
  EXPECT_EQ(stored->limit.context, 1000u);
  EXPECT_EQ(free->id, "openai/gpt-4o");
  EXPECT_EQ(free->cost, Pricing{});
}

TEST(HostCatalogPricing, NeedsNonZeroInputAndOutput) {
  const auto catalog = priced_catalog();
  EXPECT_EQ(host_catalog_pricing("azure_openai", "claude-sonnet-4-5-20250929", catalog), price(4.0, 16.0));
  EXPECT_EQ(host_catalog_pricing("azure", "Claude-Sonnet-4.5", catalog), price(4.0, 16.0));
  EXPECT_EQ(host_catalog_pricing("anthropic", "claude-sonnet-4.5", catalog), std::nullopt);
  EXPECT_EQ(host_catalog_pricing("openai", "gpt-unpriced", catalog), std::nullopt);
  EXPECT_EQ(host_catalog_pricing("bedrock", "claude-sonnet-4.5", catalog), std::nullopt);
}

}  // namespace
}  // namespace nuvex::canonical::name_builder
