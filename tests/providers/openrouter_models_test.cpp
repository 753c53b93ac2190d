#include "providers/openrouter_models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::providers {
namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;
using Kind = ProviderError::Kind;
using Ids = std::vector<std::string>;

constexpr const char* kListing = R"({"data":[
  {"id":"b/m","supported_parameters":["tools"]},
  {"id":"a/m","supported_parameters":["tools","reasoning"]},
  {"id":"c/m"},
  {"id":7,"supported_parameters":["tools"]},
  {"id":"d/m","supported_parameters":["Tools"]},
  {"id":"a/m","supported_parameters":{"tools":true}},
  "e/m"
]})";

ProviderResult<Ids> read(int status, std::string body, bool tool_shim = false) {
  return openrouter_models_from_reply(status, ProviderResult<std::string>(std::move(body)), tool_shim);
}

TEST(OpenRouterModelsFromReply, KeepsToolModelsSortedOrEveryTextIdUnderTheShim) {
  EXPECT_EQ(read(200, kListing).value(), (Ids{"a/m", "b/m"}));
  EXPECT_EQ(read(200, kListing, true).value(), (Ids{"a/m", "a/m", "b/m", "c/m", "d/m"}));
  EXPECT_EQ(read(200, R"({"data":[]})").value(), Ids{});
  EXPECT_EQ(read(204, R"({"data":[{"id":"x","supported_parameters":["tools"]}]})").value(), Ids{"x"});
}

TEST(OpenRouterModelsFromReply, FailsWithTheTextOfEachBrokenReply) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, R"({"error":{"code":401}})", Kind::RequestFailed, "OpenRouter API returned an error: unknown error"},
      {200, R"({"error":"bad","data":[]})", Kind::RequestFailed, "OpenRouter API returned an error: unknown error"},
      {401, R"({"error":{"message":"No auth credentials found","code":401}})", Kind::RequestFailed,
       "OpenRouter API returned an error: No auth credentials found"},
      {200, R"({"data":{}})", Kind::UsageError, "Missing data field in JSON response"},
      {200, R"({"models":[]})", Kind::UsageError, "Missing data field in JSON response"},
      {200, R"([{"id":"a"}])", Kind::UsageError, "Missing data field in JSON response"},
      {502, R"({"data":[{"id":"cached/page","supported_parameters":["tools"]}]})", Kind::RequestFailed,
       "OpenRouter API returned an error: HTTP 502"},
      {404, "<html>not here</html>", Kind::RequestFailed, "OpenRouter API returned an error: HTTP 404"},
      {302, "", Kind::RequestFailed, "OpenRouter API returned an error: HTTP 302"},
  };
  for (const auto& c : cases) {
    const auto result = read(c.status, c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind(), c.kind) << c.body;
    EXPECT_EQ(result.error().text(), c.text) << c.body;
  }
}

TEST(OpenRouterModelsFromReply, ABodyThatIsNoJsonOrCannotBeReadIsAParseFailure) {
  const auto page = read(200, "<html>maintenance</html>");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), Kind::RequestFailed);
  EXPECT_TRUE(page.error().text().starts_with("Failed to parse OpenRouter API response as JSON: "))
      << page.error().text();

  const auto unread = openrouter_models_from_reply(
      200, std::unexpected(ProviderError::request_failed("Failed to read response body: reset")), false);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(),
            "Failed to parse OpenRouter API response as JSON: Failed to read response body: reset");

  const auto unread_error = openrouter_models_from_reply(
      503, std::unexpected(ProviderError::request_failed("Failed to read response body: reset")), false);
  ASSERT_FALSE(unread_error);
  EXPECT_EQ(unread_error.error().text(), "OpenRouter API returned an error: HTTP 503");
}

}  // namespace
}  // namespace nuvex::providers
