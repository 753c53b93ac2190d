#include "core/otel/posthog/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::otel::posthog {
namespace {

TEST(SanitizeString, EachPatternRedactsWhatItCatches) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Home folders lose the user's name, the rest of the path stays.
      {"/Users/alice/projects/app", "[REDACTED]/projects/app"},
      {"open /home/bob/.config/x failed", "open [REDACTED]/.config/x failed"},
      {R"(C:\Users\Carol\Documents)", R"([REDACTED]\Documents)"},
      {R"(c:\users\dave\x)", R"([REDACTED]\x)"},
      // Keys of at least 20 letters or digits after sk- / pk-.
      {"use sk-abcdefghijklmnopqrst1234 now", "use [REDACTED] now"},
      {"pk-ABCDEFGHIJKLMNOPQRST", "[REDACTED]"},
      {"sk-short pk-ABCDEFGHIJKLMNOPQRS", "sk-short pk-ABCDEFGHIJKLMNOPQRS"},
      // key / token with an optional separator and 16 or more characters.
      {"api_key_abcdef0123456789", "api_[REDACTED]"},
      {"KEY-ABCDEFGHIJKLMNOP", "[REDACTED]"},
      {"Token0123456789abcdef", "[REDACTED]"},
      {"token_short", "token_short"},
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: [REDACTED]"},
      {"BEARER   xyz", "[REDACTED]"},
      {"mail alice.smith+tag@example.co.uk now", "mail [REDACTED] now"},
      {"http://u:p@localhost:8080/x", "[REDACTED]localhost:8080/x"},
      {"session 0f8fad5b-d9cb-469f-a165-70867728950e done", "session [REDACTED] done"},
      {"plain text 123", "plain text 123"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_string(text), expected) << text;
}

TEST(SanitizeString, PatternsApplyOneAfterAnother) {
  // Every match of each pattern, then the next pattern on that result.
  EXPECT_EQ(sanitize_string("/home/a/0f8fad5b-d9cb-469f-a165-70867728950e and /home/b/x"),
            "[REDACTED]/[REDACTED] and [REDACTED]/x");
  // The e-mail pattern takes "pass@example.com" before the URL pattern looks.
  EXPECT_EQ(sanitize_string("https://user:pass@example.com/path"), "https://user:[REDACTED]/path");
  // Bytes that are not UTF-8 do not shield what follows them.
  EXPECT_EQ(sanitize_string("\xff/home/eve/x"), "\xEF\xBF\xBD[REDACTED]/x");
}

TEST(SanitizeValue, CleansEveryTextAndKeepsTheShape) {
  const auto value = base::Json::parse(
      R"({"z": "/home/u/x", "n": 5, "f": 1.5, "b": true, "null": null,
          "list": ["sk-abcdefghijklmnopqrstuvwxyz", 1, ["x@y.io"]], "nested": {"k": "x@y.io", "key": "kept key"}})");
  const auto expected = base::Json::parse(
      R"({"z": "[REDACTED]/x", "n": 5, "f": 1.5, "b": true, "null": null,
          "list": ["[REDACTED]", 1, ["[REDACTED]"]], "nested": {"k": "[REDACTED]", "key": "kept key"}})");
  const auto sanitized = sanitize_value(value);
  EXPECT_EQ(sanitized, expected);
  EXPECT_EQ(sanitized.begin().key(), "z");
}

TEST(ClassifyError, FirstMatchingRuleDecides) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"Network unreachable", "network_error"},
      {"failed to fetch", "network_error"},
      {"request timeout", "timeout"},
      {"rate limit exceeded", "rate_limit"},
      {"Rate limit hit after a timeout", "timeout"},
      {"rate of 5", "unknown_error"},
      {"Unauthorized", "auth_error"},
      {"HTTP 401", "auth_error"},
      {"unknown author", "auth_error"},
      {"permission denied", "permission_error"},
      {"403 Forbidden", "permission_error"},
      {"file not found", "not_found"},
      {"status 404", "not_found"},
      {"provider crashed", "provider_error"},
      {"bad config", "config_error"},
      {"extension died", "extension_error"},
      {"database locked", "database_error"},
      {"no feedback", "database_error"},
      {"SQLite busy", "database_error"},
      {"migration failed", "migration_error"},
      {"render failed", "render_error"},
      {"React error", "render_error"},
      {"chunk load failed", "module_error"},
      {"module missing", "module_error"},
      {"something odd", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& [text, category] : cases) EXPECT_EQ(classify_error(text), category) << text;
}

}  // namespace
}  // namespace nuvex::otel::posthog
