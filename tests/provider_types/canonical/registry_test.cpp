#include "provider_types/canonical/registry.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/scoped_catalog.hpp"
#include "provider_types/canonical/canonical.hpp"

namespace nuvex::canonical {
namespace {

using testing::add_model;
using testing::model_record;
using testing::ScopedCatalog;

CanonicalModelRegistry load(std::string_view text) {
  auto r = CanonicalModelRegistry::from_json(text);
  EXPECT_TRUE(r.has_value()) << r.error().full_message();
  return r ? std::move(*r) : CanonicalModelRegistry();
}

TEST(CanonicalModelJson, ReadsTheFullRecordAndWritesItBack) {
  constexpr std::string_view kRow =
      R"j([{"id": "anthropic/claude-opus-4.5", "name": "Claude Opus 4.5 (latest)", "family": "claude-opus",
          "attachment": true, "reasoning": true, "thinking_mode": "always_on_adaptive", "tool_call": true,
          "temperature": true, "knowledge": "2025-05", "release_date": "2025-11-24", "last_updated": "2025-11-24",
          "modalities": {"input": ["text", "image", "pdf"], "output": ["text"]}, "open_weights": false,
          "cost": {"input": 5, "output": 25.0, "cache_read": 0.5, "cache_write": 6.25},
          "limit": {"context": 200000, "output": 64000}, "provider": "ignored"}])j";
  const auto catalog = load(kRow);
  const auto m = catalog.get("anthropic", "claude-opus-4.5");
  ASSERT_TRUE(m);
  CanonicalModel want{.id = "anthropic/claude-opus-4.5",
                      .name = "Claude Opus 4.5 (latest)",
                      .family = "claude-opus",
                      .attachment = true,
                      .reasoning = true,
                      .thinking_mode = ThinkingMode::AlwaysOnAdaptive,
                      .tool_call = true,
                      .temperature = true,
                      .knowledge = "2025-05",
                      .release_date = "2025-11-24",
                      .last_updated = "2025-11-24",
                      .modalities = {{Modality::Text, Modality::Image, Modality::Pdf}, {Modality::Text}},
                      .open_weights = false,
                      .cost = {5.0, 25.0, 0.5, 6.25},
                      .limit = {200000, 64000}};
  EXPECT_EQ(*m, want);
  EXPECT_TRUE(m->has_input(Modality::Pdf));
  EXPECT_FALSE(m->has_input(Modality::Audio));

  // What is written reads back as the same record.
  Json array = Json::array();
  array.push_back(to_json(want));
  EXPECT_EQ(load(base::to_compact(array)).get("anthropic", "claude-opus-4.5"), want);
}

TEST(CanonicalModelJson, AMinimalRecordTakesTheDefaults) {
  const auto m = load(R"([{"id": "p/m", "name": "M", "family": null}])").get("p", "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (CanonicalModel{.id = "p/m", .name = "M"}));
  EXPECT_EQ(m->limit.context, 0u);
  EXPECT_EQ(m->limit.output, std::nullopt);
  EXPECT_FALSE(m->tool_call);
  EXPECT_EQ(m->cost, Pricing{});
}

TEST(CanonicalModelJson, SkipsUnknownModalityWordsOnly) {
  const auto m = load(R"([{"id": "p/m", "name": "M", "modalities": {"input": ["text", "smell"]}}])").get("p", "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->modalities.input, std::vector<Modality>{Modality::Text});
  EXPECT_TRUE(m->modalities.output.empty());
}

TEST(CanonicalRegistryFromJson, RefusesTheWholeDocument) {
  struct Case {
    std::string_view text;
    std::string_view message;  // top-level message
    std::string_view cause;    // somewhere in the chain
  };
  const Case cases[] = {
      {"[]", "canonical model catalog is empty", ""},
      {R"({"id": "p/m", "name": "M"})", "Failed to parse canonical models JSON", "expected a sequence"},
      {"[{", "Failed to parse canonical models JSON", ""},
      {R"([{"id": "p/m"}])", "Failed to parse canonical models JSON", "missing field `name`"},
      {R"([{"id": "p/m", "name": "M", "modalities": {"input": ["text", 3]}}])", "Failed to parse canonical models JSON",
       "field `input`"},
      {R"([{"id": "p/m", "name": "M", "limit": {"output": 10}}])", "Failed to parse canonical models JSON",
       "missing field `context`"},
      {R"([{"id": "p/m", "name": "M", "limit": {"context": -1}}])", "Failed to parse canonical models JSON", ""},
      {R"([{"id": "p/m", "name": "M", "thinking_mode": "sometimes"}])", "Failed to parse canonical models JSON",
       "unknown variant `sometimes`"},
      {R"([{"id": "p/m", "name": "M", "cost": {"input": "cheap"}}])", "Failed to parse canonical models JSON",
       "field `input`"},
      {R"([{"id": "p/m", "name": "A"}, {"id": "noslash", "name": "B"}])", "invalid canonical model id: noslash", ""},
      {R"([{"id": "p/m", "name": "A"}, {"id": "q/n", "name": "B"}, {"id": "p/m", "name": "C"}])",
       "duplicate canonical model id: p/m", ""},
      // A record's fault is its first faulty member in declaration order,
      // whatever order the text gives them in.
      {R"([{"cost": {"input": "x"}, "modalities": {"output": [1], "input": {}}, "id": "p/m", "name": "M"}])",
       "Failed to parse canonical models JSON", "model 0: field `modalities`: field `input`: invalid type: map"},
      {R"([{"limit": {"output": "x"}, "id": "p/m", "name": "M"}])", "Failed to parse canonical models JSON",
       "field `limit`: missing field `context`"},
      {R"([{"id": "p/m", "name": "M"}, {"id": "p/n", "name": null}])", "Failed to parse canonical models JSON",
       "model 1: field `name`: invalid type: null, expected a string"},
      {R"([{"id": "p/m", "name": "M"}, 7])", "Failed to parse canonical models JSON",
       "model 1: invalid type: integer `7`, expected struct CanonicalModel"},
      // Every record is read before the ids are checked, and the whole text
      // before any record counts.
      {R"([{"id": "noslash", "name": "A"}, {"id": "p/m"}])", "Failed to parse canonical models JSON",
       "missing field `name`"},
      {R"([{"id": "p/m"}, {"id": "p/n", "name": "N", "name": "O"}])", "Failed to parse canonical models JSON",
       "duplicate field `name`"},
      {R"([{"id": "p/m"}] x)", "Failed to parse canonical models JSON", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = CanonicalModelRegistry::from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_NE(r.error().full_message().find(c.cause), std::string::npos) << r.error().full_message();
  }
}

TEST(CanonicalRegistry, KeysByTheIdSplitAtItsFirstSlashExactly) {
  auto catalog = load(R"([{"id": "abacus/Qwen/QwQ-32B", "name": "QwQ"},
                          {"id": "anthropic/claude-opus-4.5", "name": "Opus"},
                          {"id": "anthropic/claude-haiku-4.5", "name": "Haiku"}])");
  EXPECT_EQ(catalog.size(), 3u);
  EXPECT_TRUE(catalog.get("abacus", "Qwen/QwQ-32B"));
  EXPECT_FALSE(catalog.get("abacus/Qwen", "QwQ-32B"));
  EXPECT_FALSE(catalog.get("anthropic", "Claude-Opus-4.5"));
  EXPECT_FALSE(catalog.get("Anthropic", "claude-opus-4.5"));
  EXPECT_EQ(catalog.find("anthropic", "claude-opus-4.5")->name, "Opus");

  EXPECT_EQ(catalog.get_all_models_for_provider("anthropic").size(), 2u);
  EXPECT_TRUE(catalog.get_all_models_for_provider("nobody").empty());

  auto replacement = model_record(1, std::nullopt, std::nullopt);
  replacement.name = "Replaced";
  catalog.register_model("anthropic", "claude-opus-4.5", replacement);
  EXPECT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog.get("anthropic", "claude-opus-4.5")->name, "Replaced");
}

TEST(ActiveCatalog, TheBuiltInCatalogLoads) {
  auto catalog = CanonicalModelRegistry::bundled();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().full_message();
  EXPECT_GT((*catalog)->size(), 0u);
}

TEST(ActiveCatalog, AnActivatedCatalogReplacesTheWholeCatalog) {
  ScopedCatalog restore{CanonicalModelRegistry()};
  const auto held = CanonicalModelRegistry::bundled().value();
  ASSERT_TRUE(activate(load(R"([{"id": "p/only", "name": "Only"}])")).has_value());

  const auto now = CanonicalModelRegistry::bundled().value();
  EXPECT_EQ(now->size(), 1u);
  EXPECT_TRUE(now->get("p", "only"));
  EXPECT_FALSE(now->get("anthropic", "claude-sonnet-4.5"));
  EXPECT_EQ(held->size(), 0u);  // a reader keeps the catalog it took
}

// Whichever asks first runs the deferred load, once; a reader arriving while
// it runs waits for it and sees what it activated.
TEST(ActiveCatalog, ADeferredLoadRunsOnceAndReadersWaitForIt) {
  ScopedCatalog restore{CanonicalModelRegistry()};
  std::atomic<int> runs{0};
  std::promise<void> started;
  defer_first_load([&] {
    ++runs;
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)activate(load(R"([{"id": "p/late", "name": "Late"}])"));
  });
  std::thread first([] { run_deferred_load(); });
  started.get_future().wait();
  EXPECT_TRUE(CanonicalModelRegistry::bundled().value()->get("p", "late"));
  first.join();
  run_deferred_load();
  (void)CanonicalModelRegistry::bundled();
  EXPECT_EQ(runs, 1);
}

TEST(ActiveCatalog, AFailedLoadIsHeldUntilAnActivationHealsIt) {
  ScopedCatalog failed(base::Error("Failed to parse canonical models JSON").caused_by(base::Error("line 1")));
  for (int i = 0; i < 2; ++i) {
    auto r = CanonicalModelRegistry::bundled();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_message(), "Failed to parse canonical models JSON");
  }
  EXPECT_EQ(maybe_get_canonical_model("p", "m"), nullptr);

  ASSERT_TRUE(activate(load(R"([{"id": "p/m", "name": "M"}])")).has_value());
  EXPECT_TRUE(CanonicalModelRegistry::bundled().has_value());
  EXPECT_TRUE(maybe_get_canonical_model("p", "m"));
}

// In a fresh process, so that the built-in catalog has not been loaded yet:
// threads racing to the first use all get the one catalog.
TEST(ActiveCatalogDeathTest, RacingFirstUsersShareOneLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<const CanonicalModelRegistry*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            auto r = CanonicalModelRegistry::bundled();
            seen[i] = r ? r->get() : nullptr;
          });
        for (auto& t : threads) t.join();
        for (const auto* s : seen)
          if (!s || s != seen[0]) std::_Exit(1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvex::canonical
