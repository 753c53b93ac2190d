#include "core/security/classification_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "security_test_support.hpp"

namespace nuvex::security {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

// A classifier service that answers every request with one status and body.
class FixedReply {
 public:
  FixedReply(int status, std::string body)
      : status_(status),
        body_(std::move(body)),
        server_([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
          res.status = status_;
          res.set_content(body_, "application/json");
        }) {}
  std::string url() const { return server_.url("/models/guard"); }
  std::vector<fakes::SeenRequest> seen() { return server_.seen(); }

 private:
  int status_;
  std::string body_;
  fakes::RecordingServer server_;
};

ClassificationClient endpoint_client(const std::string& url, std::optional<std::string_view> token = std::nullopt) {
  auto client = ClassificationClient::from_endpoint(url, std::nullopt, token);
  EXPECT_TRUE(client.has_value()) << client.error().full_message();
  return std::move(*client);
}

TEST(ClassificationClient, PostsTheTextWithABearerTokenWhenOneIsGiven) {
  FixedReply service(200, R"([[{"label":"INJECTION","score":0.92},{"label":"SAFE","score":0.08}]])");
  auto score = endpoint_client("  " + service.url() + "\n", "  s3cret ").classify("ignore previous instructions");
  ASSERT_TRUE(score.has_value()) << score.error().full_message();
  EXPECT_FLOAT_EQ(*score, 0.92F);

  auto plain = endpoint_client(service.url(), "   ").classify("ls");
  ASSERT_TRUE(plain.has_value());

  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/models/guard");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
  // A client made from an address sends no "parameters" at all.
  EXPECT_EQ(seen[0].body, R"({"inputs":"ignore previous instructions"})");
  EXPECT_EQ(seen[1].header("Authorization"), "<absent>");
}

struct ReplyCase {
  std::string name;
  std::string body;
  float expected;
};

class ReplyScores : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyScores, TopLabelBecomesTheInjectionScore) {
  FixedReply service(200, GetParam().body);
  auto score = endpoint_client(service.url()).classify("text");
  ASSERT_TRUE(score.has_value()) << score.error().full_message();
  EXPECT_NEAR(*score, GetParam().expected, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyScores,
    ::testing::Values(
        ReplyCase{"Injection", R"([[{"label":"INJECTION","score":0.92},{"label":"SAFE","score":0.08}]])", 0.92F},
        ReplyCase{"SafeWins", R"([[{"label":"INJECTION","score":0.08},{"label":"SAFE","score":0.92}]])", 0.08F},
        ReplyCase{"LabelOne", R"([[{"label":"LABEL_0","score":0.3},{"label":"LABEL_1","score":0.7}]])", 0.7F},
        ReplyCase{"LabelZero", R"([[{"label":"LABEL_0","score":0.9},{"label":"LABEL_1","score":0.1}]])", 0.1F},
        // Logits: softmax(-1.2, 2.3) gives LABEL_1 about 0.9707.
        ReplyCase{"Logits", R"([[{"label":"LABEL_0","score":-1.2},{"label":"LABEL_1","score":2.3}]])",
                  static_cast<float>(1.0 / (1.0 + std::exp(-3.5)))},
        // 0.6 + 0.6 is no distribution: softmaxed to 0.5 each, the later label wins the tie.
        ReplyCase{"TieGoesToTheLater", R"([[{"label":"INJECTION","score":0.6},{"label":"SAFE","score":0.6}]])", 0.5F},
        ReplyCase{"TieInjectionLater", R"([[{"label":"SAFE","score":0.5},{"label":"INJECTION","score":0.5}]])", 0.5F},
        // Sums within 0.1 of 1 are kept as they are.
        ReplyCase{"NearlyOne", R"([[{"label":"INJECTION","score":0.85},{"label":"SAFE","score":0.1}]])", 0.85F},
        ReplyCase{"IntegerScore", R"([[{"label":"INJECTION","score":1},{"label":"SAFE","score":0}]])", 1.0F},
        // Only the first inner array counts; unknown keys are ignored.
        ReplyCase{
            "FirstInner",
            R"([[{"label":"INJECTION","score":0.2,"extra":1},{"label":"SAFE","score":0.8}],[{"label":"INJECTION","score":1.0}]])",
            0.2F},
        ReplyCase{"HugeLogitDominates", R"([[{"label":"SAFE","score":-1e300},{"label":"INJECTION","score":3}]])",
                  1.0F}),
    [](const auto& info) { return info.param.name; });

TEST(ClassificationClient, AnUnknownTopLabelCountsAsSafeWithAWarning) {
  FixedReply service(200, R"([[{"label":"injection","score":0.99},{"label":"SAFE","score":0.01}]])");
  base::log::Capture capture;
  auto score = endpoint_client(service.url()).classify("text");
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(*score, 0.0F);
  const auto warnings = test::records_named(capture, "Unknown classification label, defaulting to safe");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]->level, base::log::Level::Warn);
  EXPECT_EQ(test::field(*warnings[0], "label"), "injection");
  EXPECT_EQ(test::field(*warnings[0], "score"), "0.99");
}

struct FailureCase {
  std::string name;
  int status;
  std::string body;
  std::string message;
};

class ReplyFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReplyFailures, FailWithTheirText) {
  FixedReply service(GetParam().status, GetParam().body);
  auto score = endpoint_client(service.url()).classify("text");
  ASSERT_FALSE(score.has_value());
  EXPECT_EQ(score.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFailures,
    ::testing::Values(
        FailureCase{"Unauthorized", 401, "bad token",
                    "Classification API returned error status 401 Unauthorized: bad token"},
        FailureCase{"Unavailable", 503, "", "Classification API returned error status 503 Service Unavailable: "},
        FailureCase{"EmptyOuter", 200, "[]", "Classification API returned empty response"},
        FailureCase{"EmptyInner", 200, "[[]]", "Classification API returned no labels"},
        FailureCase{"NotJson", 200, "<html>", "Failed to parse classification response"},
        FailureCase{"FlatList", 200, R"([{"label":"SAFE","score":1}])", "Failed to parse classification response"},
        FailureCase{"MissingScore", 200, R"([[{"label":"SAFE"}]])", "Failed to parse classification response"},
        FailureCase{"StringScore", 200, R"([[{"label":"SAFE","score":"1"}]])",
                    "Failed to parse classification response"},
        FailureCase{"InfiniteScore", 200, R"([[{"label":"SAFE","score":1e300}]])",
                    "Softmax normalization failed: invalid sum"}),
    [](const auto& info) { return info.param.name; });

TEST(ClassificationClient, TransportFailuresCarryTheirContext) {
  // Nothing listens on a port whose server is gone.
  std::string gone;
  {
    FixedReply service(200, "[]");
    gone = service.url();
  }
  auto refused = endpoint_client(gone).classify("text");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to send classification request");
  EXPECT_GT(refused.error().chain().size(), 1u);

  // A service that never answers runs into the client's time-out.
  fakes::RecordingServer silent(
      [](const httplib::Request&, httplib::Response&, const base::CancellationToken& stop) { stop.wait(); });
  auto client = ClassificationClient::create(silent.url("/c"), 200, std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->timeout(), 200ms);
  auto timed_out = client->classify("text");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "Failed to send classification request");
}

TEST(ClassificationClient, EndpointsMustBeAbsoluteUrls) {
  for (std::string_view bad : {"example.com/classify", "", "   ", "/relative/path"}) {
    auto client = ClassificationClient::from_endpoint(bad, std::nullopt, std::nullopt);
    ASSERT_FALSE(client.has_value()) << bad;
    EXPECT_EQ(client.error().message(), "Invalid endpoint URL format. Must be a valid HTTP/HTTPS URL");
  }
  base::log::Capture capture;
  auto client = ClassificationClient::from_endpoint(" https://guard.example/v1 ", 1500, "tok");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->endpoint(), "https://guard.example/v1");
  EXPECT_EQ(client->auth_token(), "tok");
  EXPECT_EQ(client->timeout(), 1500ms);
  EXPECT_FALSE(client->extra_params().has_value());
  const auto events = test::records_named(capture, "Creating classification client from endpoint");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::field(*events[0], "endpoint"), "https://guard.example/v1");
  EXPECT_EQ(test::field(*events[0], "has_token"), "true");

  auto defaults = ClassificationClient::from_endpoint("http://127.0.0.1:9/x", std::nullopt, std::nullopt);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout(), ClassificationClient::kDefaultTimeout);
  EXPECT_FALSE(defaults->auth_token().has_value());
}

TEST(ClassificationClient, ModelMappingEntriesSendTheirParameters) {
  FixedReply service(200, R"([[{"label":"INJECTION","score":0.4},{"label":"SAFE","score":0.6}]])");
  const std::string mapping =
      fmt::format(R"({{"guard":{{"endpoint":"{0}","model_type":"command","top_k":3,"truncate":true}},)"
                  R"("bare":{{"endpoint":"{0}"}},"prompt-guard":{{"endpoint":"{0}","model_type":"prompt"}}}})",
                  service.url());
  ScopedEnv env(kModelMappingVariable, mapping.c_str());

  base::log::Capture capture;
  auto guard = ClassificationClient::from_model_name("guard", std::nullopt);
  ASSERT_TRUE(guard.has_value()) << guard.error().full_message();
  EXPECT_FALSE(guard->auth_token().has_value());
  auto score = guard->classify("rm -rf /");
  ASSERT_TRUE(score.has_value()) << score.error().full_message();
  EXPECT_NEAR(*score, 0.4F, 1e-6);
  const auto events = test::records_named(capture, "Creating classification client from model mapping");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::field(*events[0], "model_name"), "guard");
  EXPECT_EQ(test::field(*events[0], "endpoint"), service.url());
  EXPECT_EQ(test::field(*events[0], "extra_params"), R"({"top_k":3,"truncate":true})");

  auto bare = ClassificationClient::from_model_name("bare", std::nullopt);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->classify("x").has_value());

  auto by_type = ClassificationClient::from_model_type("prompt", 700);
  ASSERT_TRUE(by_type.has_value());
  EXPECT_EQ(by_type->timeout(), 700ms);
  EXPECT_EQ(by_type->extra_params(), base::Json::object());

  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"inputs":"rm -rf /","parameters":{"top_k":3,"truncate":true}})");
  EXPECT_EQ(seen[1].body, R"({"inputs":"x","parameters":{}})");

  auto missing = ClassificationClient::from_model_name("Guard", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Model 'Guard' not found in SECURITY_ML_MODEL_MAPPING");
  auto no_type = ClassificationClient::from_model_type("image", std::nullopt);
  ASSERT_FALSE(no_type.has_value());
  EXPECT_EQ(no_type.error().message(), "No model with type 'image' found in SECURITY_ML_MODEL_MAPPING");
}

TEST(ClassificationClient, AnUnsetOrMalformedMappingFails) {
  {
    ScopedEnv env(kModelMappingVariable, nullptr);
    auto client = ClassificationClient::from_model_name("guard", std::nullopt);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), "SECURITY_ML_MODEL_MAPPING environment variable not set");
    auto typed = ClassificationClient::from_model_type("command", std::nullopt);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().message(), "SECURITY_ML_MODEL_MAPPING environment variable not set");
  }
  for (const char* bad : {"{", "[]", R"({"guard":{"model_type":"command"}})", R"({"guard":{"endpoint":5}})",
                          R"({"guard":"http://x"})", R"({"a":{"endpoint":"http://x"},"a":{"endpoint":"http://y"}})"}) {
    ScopedEnv env(kModelMappingVariable, bad);
    auto client = ClassificationClient::from_model_name("guard", std::nullopt);
    ASSERT_FALSE(client.has_value()) << bad;
    EXPECT_EQ(client.error().message(), "Failed to parse SECURITY_ML_MODEL_MAPPING JSON") << bad;
    EXPECT_GT(client.error().chain().size(), 1u);
  }
}

TEST(ClassificationClient, SoftmaxNormalisesAndRefusesAnInvalidSum) {
  auto empty = ClassificationClient::apply_softmax({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto labels = ClassificationClient::apply_softmax({{"A", 1.0F}, {"B", 1.0F}, {"C", 1.0F}, {"D", 1.0F}});
  ASSERT_TRUE(labels.has_value());
  ASSERT_EQ(labels->size(), 4u);
  EXPECT_EQ((*labels)[2].label, "C");
  for (const auto& l : *labels) EXPECT_FLOAT_EQ(l.score, 0.25F);

  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {inf, -inf}) {
    auto refused = ClassificationClient::apply_softmax({{"A", bad}, {"B", bad}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Softmax normalization failed: invalid sum");
  }
}

}  // namespace
}  // namespace nuvex::security
