#include "provider_types/formats/anthropic_usage.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.hpp"

namespace nuvex::formats::anthropic {
namespace {

using conversation::CostSource;
using conversation::Usage;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::optional<std::int32_t> kUnset;

Json json(std::string_view text) { return base::parse_json(text).value(); }

Usage counts(std::optional<std::int32_t> in, std::optional<std::int32_t> out, std::optional<std::int32_t> total,
             std::optional<std::int32_t> cache_read = kUnset, std::optional<std::int32_t> cache_write = kUnset) {
  return Usage{in, out, total, cache_read, cache_write};
}

TEST(AnthropicUsage, CountsOfUsageObjects) {
  struct Row {
    const char* what;
    const char* value;
    Usage expected;
  };
  const Row rows[] = {
      {"cached tokens join the input",
       R"({"input_tokens":10,"cache_read_input_tokens":50,"cache_creation_input_tokens":100,"output_tokens":1})",
       counts(160, 1, 161, 50, 100)},
      {"output alone", R"({"output_tokens":15})", counts(0, 15, 15)},
      {"nothing counted", R"({"output_tokens":0})", Usage{}},
      {"zeros under usage are kept", R"({"type":"x","usage":{"input_tokens":0,"output_tokens":0}})", counts(0, 0, 0)},
      {"usage of an event", R"({"usage":{"output_tokens":7,"cache_read_input_tokens":3}})", counts(3, 7, 10, 3)},
      {"capped", R"({"input_tokens":3000000000,"output_tokens":4})", counts(kMax, 4, kMax)},
      {"capped with cache", R"({"input_tokens":3000000000,"cache_read_input_tokens":9,"output_tokens":1})",
       counts(kMax, 1, kMax, 9)},
      {"cache above the cap", R"({"cache_creation_input_tokens":99999999999,"output_tokens":2})",
       counts(kMax, 2, kMax, kUnset, kMax)},
      {"negative, fraction and text are absent",
       R"({"input_tokens":-5,"output_tokens":2.0,"cache_read_input_tokens":"7","cache_creation_input_tokens":3})",
       counts(3, 0, 3, kUnset, 3)},
      {"not an object", R"("tokens")", Usage{}},
      {"null", "null", Usage{}},
  };
  for (const auto& row : rows) EXPECT_EQ(get_usage(json(row.value)), row.expected) << row.what;
  // Reading the object itself keeps zero counts too.
  EXPECT_EQ(usage_from_anthropic_fields(json(R"({"output_tokens":0})")), counts(0, 0, 0));
  EXPECT_EQ(usage_from_anthropic_fields(json("[]")), counts(0, 0, 0));
}

TEST(AnthropicUsage, UnusableUsageIsLoggedAtDebugLevel) {
  base::log::Capture logs;
  get_usage(json(R"({"output_tokens":0})"));
  get_usage(json("12"));
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "\U0001F50D Anthropic no token data found in object");
  EXPECT_EQ(logs.records()[1].message, "Failed to get usage data: Usage data error: No usage data found in response");
  EXPECT_EQ(logs.records()[1].level, base::log::Level::Debug);
}

TEST(AnthropicUsage, MergingTheCountsOfAMessageDelta) {
  const Usage known = counts(160, 1, 161, 50, 100);
  struct Row {
    const char* what;
    const char* raw;
    Usage expected;
  };
  const Row rows[] = {
      {"uncached input keeps the known cache counts", R"({"input_tokens":12,"output_tokens":200})",
       counts(162, 200, 362, 50, 100)},
      {"output alone", R"({"output_tokens":30})", counts(160, 30, 190, 50, 100)},
      {"input with cache counts replaces them", R"({"input_tokens":5,"cache_read_input_tokens":6,"output_tokens":2})",
       counts(11, 2, 13, 6)},
      {"no output key keeps the known output", R"({"input_tokens":12})", counts(162, 1, 163, 50, 100)},
      // Zero counts read as nothing, so the merged input and output are unset.
      {"input that counts nothing", R"({"input_tokens":0,"output_tokens":0})", counts(kUnset, kUnset, kUnset, 50, 100)},
      {"nothing named", R"({"server_tool_use":{}})", counts(160, 1, 161, 50, 100)},
  };
  for (const auto& row : rows) {
    const Json raw = json(row.raw);
    EXPECT_EQ(merge_delta_usage(known, get_usage(raw), raw), row.expected) << row.what;
  }
  // A total from whichever side is set.
  const Json raw = json(R"({"input_tokens":0})");
  EXPECT_EQ(merge_delta_usage(counts(kUnset, 8, 8), get_usage(raw), raw), counts(kUnset, 8, 8));
  const Json saturating = json(R"({"input_tokens":2147483000,"output_tokens":2147483000})");
  EXPECT_EQ(merge_delta_usage(counts(0, 0, 0, 1000), get_usage(saturating), saturating),
            counts(kMax, 2147483000, kMax, 1000));
}

TEST(AnthropicUsage, ReportedCostOrTheEarlierOne) {
  struct Row {
    const char* raw;
    std::optional<double> earlier;
    std::optional<double> expected;
  };
  const Row rows[] = {
      {R"({"cost":-0.5})", 0.25, 0.25},
      {R"({"cost":0})", 0.25, 0.0},
      {R"({"cost":-0.0})", std::nullopt, 0.0},
      {R"({"cost":2})", std::nullopt, 2.0},
      {R"({"cost":0.0125})", 1.0, 0.0125},
      {R"({"cost":"0.5"})", 0.1, 0.1},
      {R"({"cost":null})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {"[1]", 0.3, 0.3},
  };
  for (const auto& row : rows) {
    const auto usage = provider_usage_with_cost("claude", counts(1, 2, 3), json(row.raw), row.earlier);
    EXPECT_EQ(usage.model, "claude");
    EXPECT_EQ(usage.usage, counts(1, 2, 3));
    EXPECT_EQ(usage.cost, row.expected) << row.raw;
    EXPECT_EQ(usage.cost_source, row.expected ? std::optional(CostSource::ProviderReported) : std::nullopt) << row.raw;
    EXPECT_FALSE(usage.finish_reasons || usage.response_id || usage.extra_data);
  }
  Json infinite = Json::object();
  infinite["cost"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(provider_usage_with_cost("m", Usage{}, infinite, std::nullopt).cost, std::nullopt);
}

TEST(AnthropicUsage, AdditionalDataHoldsTheServiceTier) {
  EXPECT_EQ(get_additional_data(json(R"({"id":"m"})")), std::nullopt);
  EXPECT_EQ(get_additional_data(json(R"({"usage":{"input_tokens":1}})")), std::nullopt);
  EXPECT_EQ(get_additional_data(json(R"({"usage":"standard"})")), std::nullopt);
  EXPECT_EQ(get_additional_data(json(R"({"usage":{"input_tokens":1,"service_tier":"standard"}})")),
            json(R"({"service_tier":"standard"})"));
  EXPECT_EQ(get_additional_data(json(R"({"usage":{"service_tier":null}})")), json(R"({"service_tier":null})"));
}

TEST(AnthropicUsage, InputTransformationsAreCopiedAndDroppedThinkingIsReported) {
  base::log::Capture logs;
  EXPECT_EQ(input_transformations(json(R"({"input_transformations":{"type":"thinking_dropped"}})")), std::nullopt);
  EXPECT_EQ(input_transformations(json("{}")), std::nullopt);
  EXPECT_EQ(input_transformations(json(R"({"input_transformations":[]})")), json("[]"));
  const Json other = json(R"([{"type":"other","path":"/system"},"odd"])");
  EXPECT_EQ(input_transformations(Json{{"input_transformations", other}}), other);
  EXPECT_TRUE(logs.records().empty());

  const Json dropped =
      json(R"([{"type":"thinking_dropped","path":"/messages/1/content/0","reason":"signature invalid"},)"
           R"({"type":"thinking_dropped","path":7},{"type":"Thinking_dropped","path":"/x","reason":"case"}])");
  EXPECT_EQ(input_transformations(Json{{"input_transformations", dropped}}), dropped);
  ASSERT_EQ(logs.records().size(), 1u);
  const auto& record = logs.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Warn);
  EXPECT_EQ(record.message, "API dropped thinking blocks from the request");
  ASSERT_EQ(record.fields.size(), 1u);
  EXPECT_EQ(record.fields[0].first, "dropped");
  EXPECT_EQ(record.fields[0].second, R"([["/messages/1/content/0","signature invalid"],["",""]])");
}

}  // namespace
}  // namespace nuvex::formats::anthropic
