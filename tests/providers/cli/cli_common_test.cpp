#include "providers/cli_common.hpp"

#include <gtest/gtest.h>

#include "providers/utils.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using provider_types::ProviderError;

TEST(ErrorFromEvent, TakesTheFirstTextMemberAndSpotsAFullContextWindow) {
  struct Case {
    const char* label;
    const char* event;
    ProviderError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"Claude CLI", R"({"error":"boom"})", ProviderError::Kind::RequestFailed, "Claude CLI error: boom"},
      {"Gemini CLI", R"({"error":{"code":1},"message":"quota"})", ProviderError::Kind::RequestFailed,
       "Gemini CLI error: quota"},
      {"Claude CLI", R"({"error":7})", ProviderError::Kind::RequestFailed, "Claude CLI error: Unknown error"},
      {"Claude CLI", R"("not an object")", ProviderError::Kind::RequestFailed, "Claude CLI error: Unknown error"},
      {"Claude CLI", R"({"message":"the context window exceeded its size"})",
       ProviderError::Kind::ContextLengthExceeded, "the context window exceeded its size"},
      {"Claude CLI", R"({"message":"Context Window Exceeded"})", ProviderError::Kind::RequestFailed,
       "Claude CLI error: Context Window Exceeded"},
  };
  for (const auto& c : cases) {
    const auto error = cli_common::error_from_event(c.label, Json::parse(c.event));
    EXPECT_EQ(error.kind(), c.kind) << c.event;
    EXPECT_EQ(error.text(), c.text) << c.event;
  }
}

TEST(ExtractUsageTokens, CountsCachedTokensIntoInputAndTotal) {
  using conversation::Usage;
  using std::nullopt;
  struct Case {
    const char* usage;
    Usage want;
  };
  const Case cases[] = {
      {R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})",
       {130, 5, 135, 100, 20}},
      {R"({"input_tokens":10,"output_tokens":5,"total_tokens":15,"cache_read_input_tokens":100})",
       {110, 5, 115, 100, nullopt}},
      {R"({"output_tokens":7})", {nullopt, 7, 7, nullopt, nullopt}},
      {R"({"input_tokens":4})", {4, nullopt, 4, nullopt, nullopt}},
      {R"({})", {}},
      // Out of range, a float or a numeric string counts as absent.
      {R"({"input_tokens":2147483648,"output_tokens":1.5,"total_tokens":"3"})", {}},
      {R"({"input_tokens":2147483600,"cache_read_input_tokens":100,"output_tokens":1})",
       {2147483647, 1, 2147483647, 100, nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_common::extract_usage_tokens(Json::parse(c.usage)), c.want) << c.usage;
}

TEST(FilterExtensionsFromSystemPrompt, DropsTheSectionUpToTheNextTopLevelHeading) {
  struct Case {
    const char* prompt;
    const char* want;
  };
  const Case cases[] = {
      {"Intro\n\n# Extensions\nmemory: notes\n## memory\ndetails\n# Response Guidelines\nBe brief.",
       "Intro\n# Response Guidelines\nBe brief."},
      {"Intro  \n\n# Extensions\nmemory\n## sub\nmore", "Intro"},
      {"Intro\n# Other\ntext", "Intro\n# Other\ntext"},
      {"# Extensions\nonly", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_extensions_from_system_prompt(c.prompt), c.want) << c.prompt;
}

}  // namespace
}  // namespace nuvex::providers
