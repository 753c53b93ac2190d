#include "provider_types/conversation/usage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nuvex::conversation {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

Usage counts(std::optional<std::int32_t> in, std::optional<std::int32_t> out, std::optional<std::int32_t> total = {},
             std::optional<std::int32_t> read = {}, std::optional<std::int32_t> write = {}) {
  return Usage{in, out, total, read, write};
}

TEST(Usage, WritesAllFiveKeys) {
  EXPECT_EQ(base::write_compact(counts(10, {})),
            R"({"input_tokens":10,"output_tokens":null,"total_tokens":null,"cache_read_input_tokens":null,)"
            R"("cache_write_input_tokens":null})");
  const Usage full = counts(1, 2, 3, 4, 5);
  for (const auto& text : {base::write_compact(full), base::write_pretty(full)}) {
    auto back = base::read_json_text<Usage>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
  }
  auto yaml = base::read_yaml_text<Usage>(base::write_yaml(full));
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, full);
}

TEST(Usage, Addition) {
  struct Case {
    const char* name;
    Usage a, b, sum;
  };
  const Case cases[] = {
      {"derives total", {}, counts(5, 3), counts(5, 3, 8)},
      {"present total is kept", counts(5, 3), counts({}, {}, 100), counts(5, 3, 100)},
      {"totals add", counts(1, 1, 10), counts(1, 1, 20), counts(2, 2, 30)},
      {"absent plus present", counts({}, 4), counts(6, {}), counts(6, 4, 10)},
      {"cache only", counts({}, {}, {}, 7), counts({}, {}, {}, 8), counts({}, {}, {}, 15)},
      {"cache write", counts({}, {}, {}, {}, 2), counts({}, {}, {}, {}, 3), counts({}, {}, {}, {}, 5)},
      {"nothing", {}, {}, {}},
      {"derived total saturates", {}, counts(kMax, 1), counts(kMax, 1, kMax)},
      {"derived total saturates low", {}, counts(kMin, -1), counts(kMin, -1, kMin)},
      // Every member saturates, not only the derived total.
      {"members saturate", counts(kMax, kMax - 1, {}, kMax, kMax), counts(1, 5, {}, 2, kMax),
       counts(kMax, kMax, kMax, kMax, kMax)},
      {"members saturate low", counts(kMin, -5), counts(-1, kMin), counts(kMin, kMin, kMin)},
      {"totals saturate", counts({}, {}, kMax), counts({}, {}, 1), counts({}, {}, kMax)},
  };
  for (const auto& c : cases) {
    Usage a = c.a;
    const Usage b = c.b;
    a += b;
    EXPECT_EQ(a, c.sum) << c.name;
    EXPECT_EQ(b, c.b) << c.name;
    Usage via_method = c.a;
    via_method.add_assign(c.b);
    EXPECT_EQ(via_method, c.sum) << c.name;
  }
}

TEST(Usage, ReadRules) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads as input 1 and nothing else
  };
  const Case cases[] = {
      {R"({"input_tokens":1})", nullptr},
      {R"({"input_tokens":1,"output_tokens":null,"inputTokens":9,"other":"x"})", nullptr},
      {R"({"input_tokens":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"input_tokens":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"input_tokens":1,"input_tokens":1})", "duplicate field `input_tokens`"},
      {R"([1])", "invalid type: sequence, expected struct Usage"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<Usage>(c.in);
    if (!c.error) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, counts(1, {}));
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(ProviderUsage, FromModelAndUsageHasNothingElse) {
  ProviderUsage p("m", counts(1, 2));
  EXPECT_EQ(p.model, "m");
  EXPECT_EQ(p.usage, counts(1, 2));
  EXPECT_FALSE(p.cost || p.cost_source || p.response_id || p.finish_reasons || p.extra_data || p.stats);
}

TEST(MessageUsage, Writes) {
  struct Case {
    MessageUsage usage;
    const char* json;
  };
  MessageUsage full{1, 2, 3, 4, 5, 0.1, CostSource::ProviderReported, 1234, 56, true};
  MessageUsage nan_cost;
  nan_cost.cost = std::numeric_limits<double>::quiet_NaN();
  MessageUsage cost_only;
  cost_only.cost = 0.5;
  cost_only.cost_source = CostSource::Estimated;
  const Case cases[] = {
      {{}, "{}"},
      {cost_only, R"({"cost":0.5,"costSource":"estimated"})"},
      {nan_cost, R"({"cost":null})"},
      {full,
       R"({"inputTokens":1,"outputTokens":2,"totalTokens":3,"cacheReadTokens":4,"cacheWriteTokens":5,"cost":0.1,)"
       R"("costSource":"provider_reported","elapsedMs":1234,"timeToFirstTokenMs":56,"isCompaction":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::write_compact(c.usage), c.json);
  EXPECT_TRUE(to_json(nan_cost)["cost"].is_null());

  for (const auto& u : {MessageUsage{}, cost_only, full}) {
    auto json = base::read_json_text<MessageUsage>(base::write_compact(u));
    auto yaml = base::read_yaml_text<MessageUsage>(base::write_yaml(u));
    ASSERT_TRUE(json && yaml);
    EXPECT_EQ(*json, u);
    EXPECT_EQ(*yaml, u);
  }
}

TEST(MessageUsage, ReadRules) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads as the empty record
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"inputTokens":null,"cost":null,"costSource":null,"elapsedMs":null,"isCompaction":false})", nullptr},
      {R"({"input_tokens":5,"is_compaction":true})", nullptr},  // only the camelCase spellings count
      {R"({"inputTokens":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"elapsedMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"costSource":"guessed"})", "unknown variant `guessed`, expected one of `provider_reported`, `estimated`"},
      {R"({"cost":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"isCompaction":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cost":1,"cost":2})", "duplicate field `cost`"},
      {"true", "invalid type: boolean `true`, expected struct MessageUsage"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<MessageUsage>(c.in);
    if (!c.error) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, MessageUsage{});
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
  auto integer_cost = base::read_json_text<MessageUsage>(R"({"cost":2})");
  ASSERT_TRUE(integer_cost);
  EXPECT_EQ(integer_cost->cost, 2.0);
}

}  // namespace
}  // namespace nuvex::conversation
