#include "providers/google_models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvex::providers {
namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;
using Kind = ProviderError::Kind;
using Ids = std::vector<std::string>;

constexpr const char* kUrl = "https://user:secret@generativelanguage.example/v1beta/models?key=k";

ProviderResult<Ids> read(int status, std::string body, std::optional<std::string_view> content_type = std::nullopt) {
  return google_models_from_reply(status, content_type, ProviderResult<std::string>(std::move(body)), kUrl);
}

TEST(GoogleModelsFromReply, TakesTheLastPartOfEachNameSorted) {
  struct Case {
    const char* body;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"models/gemini-2.5-pro"},{"name":"models/gemini-2.0-flash"},{"name":"models/aqa"}]})",
       {"aqa", "gemini-2.0-flash", "gemini-2.5-pro"}},
      {R"({"models":[]})", {}},
      {R"({"models":[{"name":7},{"displayName":"x"},"models/y",{"name":"plain"},{"name":"models/"},
                     {"name":"a/b/c","supportedGenerationMethods":[]},{"name":"plain"}]})",
       {"", "c", "plain", "plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(200, c.body).value(), c.expected) << c.body;
}

TEST(GoogleModelsFromReply, ASuccessWithoutAModelsListFails) {
  for (const char* body : {"{}", R"({"models":{}})", R"([{"name":"models/x"}])"}) {
    const auto result = read(200, body);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind(), Kind::RequestFailed);
    EXPECT_EQ(result.error().text(), "Missing 'models' array in Google models response") << body;
  }
}

TEST(GoogleModelsFromReply, ASuccessThatIsNoJsonIsADecodeErrorOfTheCleanUrl) {
  const auto result = read(200, "<html>", "text/html");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::RequestFailed);
  EXPECT_EQ(result.error().text(), "Response decode error (url: https://generativelanguage.example/v1beta/models)");

  const auto timed_out = google_models_from_reply(
      200, std::nullopt, std::unexpected(ProviderError::network_error("Timed out reading the body")), kUrl);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), Kind::NetworkError);
}

TEST(GoogleModelsFromReply, AnyOtherStatusIsTheStatusErrorWithItsBody) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string_view> content_type;
    Kind kind;
    std::string text;
  };
  const std::string url = "https://generativelanguage.example/v1beta/models";
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":403,"message":"API key not valid"}})", "application/json", Kind::Authentication,
       "Authentication failed for " + url + ". Status: 403 Forbidden. Response: API key not valid"},
      {500, "", std::nullopt, Kind::ServerError, "Server error (500 Internal Server Error) at " + url + ": "},
      {404, "{\"error\":{\"message\":\"caf\xE9\"}}", "application/json; charset=ISO-8859-1", Kind::RequestFailed,
       "Resource not found (404) at " + url + ": caf\xC3\xA9"},
      {429, R"({"error":{"message":"slow down"},"models":[{"name":"models/x"}]})", std::nullopt,
       Kind::RateLimitExceeded, "slow down"},
  };
  for (const auto& c : cases) {
    const auto result = read(c.status, c.body, c.content_type);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().kind(), c.kind) << c.status;
    EXPECT_EQ(result.error().text(), c.text) << c.status;
  }

  const auto unread = google_models_from_reply(
      502, std::nullopt, std::unexpected(ProviderError::request_failed("Failed to read response body: reset")), kUrl);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind(), Kind::ServerError);
}

}  // namespace
}  // namespace nuvex::providers
