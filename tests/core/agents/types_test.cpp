#include "core/agents/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::agents::types {
namespace {

RetryConfig full_block() {
  RetryConfig config;
  config.max_retries = 3;
  config.checks = {{SuccessCheck::Type::Shell, "test -f done"}, {SuccessCheck::Type::Shell, "grep -q ok log"}};
  config.on_failure = "rm -f log";
  config.timeout_seconds = 30;
  config.on_failure_timeout_seconds = 60;
  return config;
}

TEST(RetryConfigCodec, JsonKeepsTheKeyOrderAndLeavesOutAbsentFields) {
  EXPECT_EQ(base::write_compact(full_block()),
            R"({"max_retries":3,"checks":[{"type":"Shell","command":"test -f done"},)"
            R"({"type":"Shell","command":"grep -q ok log"}],"on_failure":"rm -f log","timeout_seconds":30,)"
            R"("on_failure_timeout_seconds":60})");
  RetryConfig bare;
  bare.max_retries = 1;
  EXPECT_EQ(base::write_compact(bare), R"({"max_retries":1,"checks":[]})");
}

TEST(RetryConfigCodec, YamlKeepsTheKeyOrder) {
  const std::string yaml = base::write_yaml(full_block());
  const auto at = [&](std::string_view key) { return yaml.find(key); };
  EXPECT_LT(at("max_retries"), at("checks"));
  EXPECT_LT(at("checks"), at("type: Shell"));
  EXPECT_LT(at("type: Shell"), at("command: test -f done"));
  EXPECT_LT(at("command: grep -q ok log"), at("on_failure:"));
  EXPECT_LT(at("on_failure:"), at("timeout_seconds"));
  EXPECT_LT(at("timeout_seconds"), at("on_failure_timeout_seconds"));
}

TEST(RetryConfigCodec, RoundTripsInBothForms) {
  RetryConfig bare;
  bare.max_retries = 2;
  bare.checks = {{SuccessCheck::Type::Shell, "true"}};
  for (const RetryConfig& block : {full_block(), bare}) {
    auto from_json = base::read_json_text<RetryConfig>(base::write_pretty(block));
    ASSERT_TRUE(from_json) << from_json.error().full_message();
    EXPECT_EQ(*from_json, block);
    auto from_yaml = base::read_yaml_text<RetryConfig>(base::write_yaml(block));
    ASSERT_TRUE(from_yaml) << from_yaml.error().full_message();
    EXPECT_EQ(*from_yaml, block);
  }
}

TEST(RetryConfigCodec, ReadsRecipeYamlWithKeysInAnyOrder) {
  auto block = base::read_yaml_text<RetryConfig>(
      "checks:\n  - command: make test\n    type: Shell\n"
      "max_retries: 2\non_failure: ~\nextra: ignored\n");
  ASSERT_TRUE(block) << block.error().full_message();
  EXPECT_EQ(block->max_retries, 2u);
  ASSERT_EQ(block->checks.size(), 1u);
  EXPECT_EQ(block->checks[0].command, "make test");
  EXPECT_EQ(block->on_failure, std::nullopt);
  EXPECT_EQ(block->timeout_seconds, std::nullopt);
}

TEST(RetryConfigCodec, RefusesWhatItCannotRead) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"checks":[]})", "missing field `max_retries`"},
      {R"({"max_retries":1})", "missing field `checks`"},
      {R"({"max_retries":1,"checks":[{"command":"true"}]})", "missing field `type`"},
      {R"({"max_retries":1,"checks":[{"type":"Shell"}]})", "missing field `command`"},
      {R"({"max_retries":1,"checks":[{"type":"Http","command":"x"}]})",
       "unknown variant `Http`, expected one of `Shell`"},
  };
  for (const auto& c : cases) {
    auto block = base::read_json_text<RetryConfig>(c.json);
    ASSERT_FALSE(block) << c.json;
    EXPECT_EQ(block.error().message(), c.error) << c.json;
  }
  EXPECT_FALSE(base::read_json_text<RetryConfig>(R"({"max_retries":-1,"checks":[]})"));
  EXPECT_FALSE(base::read_json_text<RetryConfig>(R"({"max_retries":1,"checks":"true"})"));
}

TEST(RetryConfigValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::uint32_t max_retries;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> on_failure_timeout;
    const char* error;  // null: valid
  };
  const Case cases[] = {
      {1, std::nullopt, std::nullopt, nullptr},
      {1, 5, 5, nullptr},
      {0, 0, 0, "max_retries must be greater than 0"},
      {1, 0, 0, "timeout_seconds must be greater than 0 if specified"},
      {1, 5, 0, "on_failure_timeout_seconds must be greater than 0 if specified"},
  };
  for (const auto& c : cases) {
    RetryConfig block;
    block.max_retries = c.max_retries;
    block.timeout_seconds = c.timeout;
    block.on_failure_timeout_seconds = c.on_failure_timeout;
    auto valid = block.validate();
    if (!c.error) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace nuvex::agents::types
