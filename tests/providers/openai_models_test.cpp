#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "providers/openai.hpp"
#include "providers/openai_compatible.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_catalog.hpp"

namespace nuvex::providers {
namespace {

using provider_types::ModelInfo;
using provider_types::ProviderError;
using Kind = ProviderError::Kind;
using Recorder = fakes::RecordingServer;

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
};

Recorder::Handler answer(Reply reply) {
  return [reply](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
}

struct Setup {
  std::optional<std::vector<ModelInfo>> custom_models{};
  std::optional<bool> dynamic_models{};
  std::string base_path = "v1/chat/completions";
  AuthMethod auth{AuthMethod::BearerToken{"sk-test"}};
  std::optional<std::chrono::milliseconds> discovery_timeout{};
};

OpenAiProvider make_provider(const std::string& origin, Setup setup = {}) {
  auto client = ApiClient::new_with_tls(origin, std::move(setup.auth), std::nullopt).value();
  auto builder = OpenAiProviderBuilder(std::move(client))
                     .base_path(setup.base_path)
                     .custom_models(std::move(setup.custom_models))
                     .dynamic_models(setup.dynamic_models);
  if (setup.discovery_timeout) builder = std::move(builder).discovery_timeout(*setup.discovery_timeout);
  return std::move(builder).build();
}

std::string n_ctx_list(std::string_view id, std::string_view n_ctx) {
  return fmt::format(R"({{"data":[{{"id":"{}","meta":{{"n_ctx":{}}}}}]}})", id, n_ctx);
}

std::size_t count(const std::vector<base::log::Record>& records, std::string_view message) {
  return static_cast<std::size_t>(
      std::ranges::count_if(records, [&](const auto& r) { return r.message == message; }));
}

constexpr std::string_view kFallbackWarning = "Context-limit discovery failed; falling back";

TEST(OpenAiModelIdsTest, ParsesDataArrayOrBareArray) {
  struct Case {
    std::string document;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"object":"model"},{"id":7}]})", {"a", "b"}},
      {R"([{"id":"z"}])", {"z"}},
      {R"({"data":[{"id":"b"},{"id":"B"},{"id":"b"}]})", {"B", "b", "b"}},
      {R"({"data":[], "models":[{"id":"x"}]})", {}},
  };
  for (const auto& c : cases) {
    auto ids = parse_model_ids(base::Json::parse(c.document));
    ASSERT_TRUE(ids.has_value()) << c.document;
    EXPECT_EQ(*ids, c.ids) << c.document;
  }
  for (const std::string document : {R"({"models":[]})", R"({"data":{"id":"a"}})", R"("a")"}) {
    auto ids = parse_model_ids(base::Json::parse(document));
    ASSERT_FALSE(ids.has_value()) << document;
    EXPECT_EQ(ids.error().kind(), Kind::RequestFailed);
    EXPECT_EQ(ids.error().text(), "Missing models array in JSON response");
  }
}

TEST(OpenAiModelIdsTest, ContextWindowOfTheNamedOrOnlyEntry) {
  struct Case {
    std::string document;
    std::optional<std::size_t> n_ctx;
  };
  const std::vector<Case> cases = {
      {n_ctx_list("m", "8192"), 8192},
      {n_ctx_list("other", "8192"), 8192},
      {R"({"data":[{"id":"a","meta":{"n_ctx":8192}},{"id":"b","meta":{"n_ctx":8192}}]})", std::nullopt},
      {R"({"data":[{"id":"a","meta":{"n_ctx":1}},{"id":"m","meta":{"n_ctx":2}}]})", 2},
      {R"({"data":[{"id":"m"},{"id":"x","meta":{"n_ctx":2}}]})", std::nullopt},
      {n_ctx_list("m", "8192.0"), std::nullopt},
      {n_ctx_list("m", "-1"), std::nullopt},
      {n_ctx_list("m", R"("8192")"), std::nullopt},
      {n_ctx_list("m", "0"), 0},
      {R"({"data":[{"id":"m","meta":"big"}]})", std::nullopt},
      {R"([{"id":"m","meta":{"n_ctx":8192}}])", std::nullopt},
      {R"({"data":[]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_n_ctx_from_models(base::Json::parse(c.document), "m"), c.n_ctx) << c.document;
}

TEST(OpenAiModelsTest, ListsTheModelsOfTheEndpointBesideTheBasePath) {
  Recorder server(answer({.body = R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"}]})"}));
  const struct {
    std::string base_path, requested;
  } cases[] = {{"v1/chat/completions", "/v1/models"}, {"api/v2/chat/completions", "/api/v2/models"}};
  for (const auto& c : cases) {
    const auto provider = make_provider(server.origin(), {.base_path = c.base_path});
    auto ids = provider.fetch_models_from_api({});
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    EXPECT_EQ(*ids, (std::vector<std::string>{"gpt-a", "gpt-b"}));
    const auto seen = server.seen();
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().path, c.requested);
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer sk-test");
  }
}

TEST(OpenAiModelsTest, ListingFailures) {
  struct Case {
    Reply reply;
    Kind kind;
    std::string text;  // a prefix of the error's text
  };
  const std::vector<Case> cases = {
      {{404, "no such route", "text/plain"}, Kind::EndpointNotFound, "no such route"},
      {{404, "caf\xe9", "text/plain; charset=ISO-8859-1"}, Kind::EndpointNotFound, "caf\u00e9"},
      {{404, "caf\xe9", "text/plain"}, Kind::EndpointNotFound, "caf\ufffd"},
      {{200, "<html><body>Welcome</body></html>", "text/html"},
       Kind::EndpointNotFound,
       "Response body is not valid JSON: "},
      {{200, R"({"error":{"code":401}})"}, Kind::Authentication, "unknown error"},
      {{200, R"({"error":"denied"})"}, Kind::Authentication, "unknown error"},
      {{200, R"({"error":{"message":"invalid key"},"data":[]})"}, Kind::Authentication, "invalid key"},
      {{200, R"({"models":[]})"}, Kind::RequestFailed, "Missing models array in JSON response"},
      {{500, R"({"error":{"message":"down"}})"}, Kind::ServerError, ""},
  };
  for (const auto& c : cases) {
    Recorder server(answer(c.reply));
    auto ids = make_provider(server.origin()).fetch_models_from_api({});
    ASSERT_FALSE(ids.has_value()) << c.reply.body;
    EXPECT_EQ(ids.error().kind(), c.kind) << c.reply.body << ": " << ids.error().display();
    EXPECT_TRUE(ids.error().text().starts_with(c.text)) << c.reply.body << ": " << ids.error().text();
    if (c.text == "unknown error" || c.reply.status == 404) {
      EXPECT_EQ(ids.error().text(), c.text);
    }
  }
}

TEST(OpenAiModelsTest, NullErrorMemberIsNoError) {
  Recorder server(answer({.body = R"({"error":null,"data":[]})"}));
  auto ids = make_provider(server.origin()).fetch_models_from_api({});
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_TRUE(ids->empty());
}

TEST(OpenAiModelsTest, UnreachableServerIsANetworkError) {
  const std::string origin = [] {
    Recorder gone(answer({}));
    return gone.origin();
  }();
  auto ids = make_provider(origin).fetch_models_from_api({});
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().kind(), Kind::NetworkError) << ids.error().display();
}

std::vector<ModelInfo> static_models() { return {{.name = "local-b"}, {.name = "local-a", .context_limit = 4000}}; }

TEST(OpenAiModelsTest, SupportedModelsFromEndpointOrStaticList) {
  const std::string listed = R"({"data":[{"id":"served"}]})";
  const std::string html = "<html>hello</html>";
  struct Case {
    std::string name;
    bool with_static;
    std::optional<bool> dynamic;
    Reply reply;
    std::optional<std::vector<std::string>> ids;  // none: fails
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"endpoint only", false, std::nullopt, {200, listed}, std::vector<std::string>{"served"}, 1},
      {"endpoint only, no list", false, std::nullopt, {200, html, "text/html"}, std::nullopt, 1},
      {"static final", true, false, {200, listed}, std::vector<std::string>{"local-b", "local-a"}, 0},
      {"dynamic absent, listed", true, std::nullopt, {200, listed}, std::vector<std::string>{"served"}, 1},
      {"dynamic, listed", true, true, {200, listed}, std::vector<std::string>{"served"}, 1},
      {"dynamic absent, html", true, std::nullopt, {200, html, "text/html"},
       std::vector<std::string>{"local-b", "local-a"}, 1},
      {"dynamic, 404", true, true, {404, "nope", "text/plain"}, std::vector<std::string>{"local-b", "local-a"}, 1},
      {"dynamic, server error", true, true, {503, "busy", "text/plain"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Recorder server(answer(c.reply));
    const auto provider = make_provider(
        server.origin(),
        {.custom_models = c.with_static ? std::optional(static_models()) : std::nullopt, .dynamic_models = c.dynamic});
    auto ids = provider.fetch_supported_models({});
    EXPECT_EQ(ids.has_value(), c.ids.has_value()) << c.name;
    if (ids && c.ids) {
      EXPECT_EQ(*ids, *c.ids) << c.name;
    }
    EXPECT_EQ(server.seen().size(), c.requests) << c.name;
  }
}

TEST(OpenAiModelsTest, MissingModelsEndpointIsLoggedBeforeTheStaticList) {
  Recorder server(answer({404, "nope", "text/plain"}));
  const auto provider = make_provider(server.origin(), {.custom_models = static_models()});
  base::log::Capture capture;
  ASSERT_TRUE(provider.fetch_supported_models({}).has_value());
  EXPECT_EQ(count(capture.records(), "Models endpoint not implemented for provider 'openai' (Endpoint not found "
                                     "(404): nope), using predefined list"),
            1u);
}

TEST(OpenAiModelsTest, SupportedModelInfoKeepsStaticEntries) {
  Recorder server(answer({.body = R"({"data":[{"id":"local-a"},{"id":"extra"}]})"}));
  const auto provider = make_provider(server.origin(), {.custom_models = static_models()});
  auto info = provider.fetch_supported_model_info({});
  ASSERT_TRUE(info.has_value()) << info.error().display();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].name, "extra");
  EXPECT_EQ((*info)[0].context_limit, std::nullopt);
  EXPECT_EQ((*info)[1], static_models()[1]);

  Recorder failing(answer({500, "down", "text/plain"}));
  EXPECT_FALSE(make_provider(failing.origin(), {.custom_models = static_models()}).fetch_supported_model_info({}));
}

TEST(OpenAiContextLimitTest, ExplicitThenConfiguredLimitsNeedNoRequest) {
  Recorder server(answer({.body = n_ctx_list("m", "8192")}));
  const std::vector<ModelInfo> configured = {{.name = "Big-Model", .context_limit = 32000},
                                             {.name = "zero", .context_limit = 0}};
  testing::ScopedCatalog catalog([] {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "big-model", testing::model_record(64000, std::nullopt, std::nullopt));
    return c;
  }());
  const auto provider = make_provider(server.origin(), {.custom_models = configured});

  EXPECT_EQ(provider.get_context_limit("anything", 4096, {}), 4096u);
  EXPECT_EQ(provider.get_context_limit("Big-Model", std::nullopt, {}), 32000u);
  EXPECT_EQ(provider.get_context_limit("big-model", std::nullopt, {}), 32000u);
  EXPECT_EQ(server.seen().size(), 0u);

  // A configured 0 means "not configured": the endpoint's value applies.
  EXPECT_EQ(provider.get_context_limit("zero", std::nullopt, {}), 8192u);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(OpenAiContextLimitTest, DiscoveryOutcomesAreCachedPerModel) {
  struct Case {
    std::string name;
    Reply reply;
    std::size_t limit;
  };
  // The catalog answers for "m" where discovery gives nothing usable.
  const std::vector<Case> cases = {
      {"n_ctx", {.body = n_ctx_list("m", "8192")}, 8192},
      {"n_ctx of another single model", {.body = n_ctx_list("served", "9000")}, 9000},
      {"zero n_ctx", {.body = n_ctx_list("m", "0")}, 200000},
      {"no n_ctx", {.body = R"({"data":[{"id":"m"}]})"}, 200000},
      {"404", {404, "nope", "text/plain"}, 200000},
      {"not JSON", {200, "<html></html>", "text/html"}, 200000},
  };
  testing::ScopedCatalog catalog([] {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "m", testing::model_record(200000, std::nullopt, std::nullopt));
    return c;
  }());
  for (const auto& c : cases) {
    Recorder server(answer(c.reply));
    const auto provider = make_provider(server.origin());
    base::log::Capture capture;
    EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), c.limit) << c.name;
    EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), c.limit) << c.name;
    EXPECT_EQ(server.seen().size(), 1u) << c.name;
    EXPECT_EQ(count(capture.records(), kFallbackWarning), 0u) << c.name;

    const auto& entries = provider.context_limit_cache()->entries;
    ASSERT_TRUE(entries.contains("m")) << c.name;
    EXPECT_TRUE(std::holds_alternative<CachedContextLimit::Discovered>(entries.at("m").value)) << c.name;

    // Another name is another probe.
    (void)provider.get_context_limit("M", std::nullopt, {});
    EXPECT_EQ(server.seen().size(), 2u) << c.name;
  }
}

TEST(OpenAiContextLimitTest, EachProviderHasItsOwnCache) {
  Recorder server(answer({.body = n_ctx_list("m", "8192")}));
  const auto first = make_provider(server.origin());
  const auto second = make_provider(server.origin());
  EXPECT_EQ(first.get_context_limit("m", std::nullopt, {}), 8192u);
  EXPECT_EQ(second.get_context_limit("m", std::nullopt, {}), 8192u);
  EXPECT_EQ(server.seen().size(), 2u);
}

// Moves the failure of `model` `age` into the past, as if that time had gone by.
void age_failure(const OpenAiProvider& provider, const std::string& model, std::chrono::seconds age) {
  auto& cache = *provider.context_limit_cache();
  std::lock_guard lock(cache.mutex);
  auto& failed = std::get<CachedContextLimit::Failed>(cache.entries.at(model).value);
  failed.at = std::chrono::steady_clock::now() - age;
}

TEST(OpenAiContextLimitTest, FailedDiscoveryIsRetriedAfterAMinute) {
  Recorder server(answer({500, R"({"error":{"message":"down"}})"}));
  const auto provider = make_provider(server.origin());
  base::log::Capture capture;

  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 128000u);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(count(capture.records(), kFallbackWarning), 1u);

  age_failure(provider, "m", std::chrono::seconds(10));
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 128000u);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(count(capture.records(), kFallbackWarning), 1u);

  age_failure(provider, "m", std::chrono::seconds(60));
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 128000u);
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(count(capture.records(), kFallbackWarning), 2u);
}

TEST(OpenAiContextLimitTest, UnreachableEndpointFallsBackAndIsRemembered) {
  const std::string origin = [] {
    Recorder gone(answer({}));
    return gone.origin();
  }();
  const auto provider = make_provider(origin);
  base::log::Capture capture;
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 128000u);
  EXPECT_EQ(count(capture.records(), kFallbackWarning), 1u);
  EXPECT_TRUE(
      std::holds_alternative<CachedContextLimit::Failed>(provider.context_limit_cache()->entries.at("m").value));
}

TEST(OpenAiContextLimitTest, SilentServerFallsBackAfterTheDiscoveryBound) {
  Recorder server([](const httplib::Request&, httplib::Response&, const base::CancellationToken& stopping) {
    stopping.wait();
  });
  testing::ScopedCatalog catalog([] {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "m", testing::model_record(200000, std::nullopt, std::nullopt));
    return c;
  }());
  const auto provider = make_provider(server.origin(), {.discovery_timeout = std::chrono::milliseconds(20)});
  base::log::Capture capture;
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 200000u);
  ASSERT_EQ(count(capture.records(), kFallbackWarning), 1u);
  const auto& warning = *std::ranges::find_if(capture.records(), [](const auto& r) { return r.message == kFallbackWarning; });
  EXPECT_TRUE(std::ranges::any_of(warning.fields, [](const auto& f) {
    return f.first == "error" && f.second == "Request failed: Context-limit discovery timed out";
  }));
  // A bound this short may cut the request off before the server sees it, so
  // the remembered failure shows as no second probe timing out and warning.
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 200000u);
  EXPECT_EQ(count(capture.records(), kFallbackWarning), 1u);
  EXPECT_TRUE(
      std::holds_alternative<CachedContextLimit::Failed>(provider.context_limit_cache()->entries.at("m").value));
}

// The probe handed out ahead runs on its own thread, as the program runs it.
std::thread run_ahead(std::move_only_function<void(const base::CancellationToken&)> probe) {
  return std::thread([probe = std::move(probe)]() mutable { probe(base::CancellationToken()); });
}

TEST(OpenAiContextLimitProbeTest, TheLookUpTakesUpTheProbeRunAheadAsIfItHadAskedItself) {
  struct Case {
    std::string name;
    Reply reply;
    std::size_t limit;
    std::size_t warnings;
    bool failed;  // remembered as a failure, retried after a minute
  };
  const std::vector<Case> cases = {
      {"n_ctx", {.body = n_ctx_list("m", "8192")}, 8192, 0, false},
      {"404", {404, "nope", "text/plain"}, 200000, 0, false},
      {"server error", {500, R"({"error":{"message":"down"}})"}, 200000, 1, true},
  };
  testing::ScopedCatalog catalog([] {
    canonical::CanonicalModelRegistry c;
    testing::add_model(c, "openai", "m", testing::model_record(200000, std::nullopt, std::nullopt));
    return c;
  }());
  for (const auto& c : cases) {
    // Slow enough that the look-up comes while the probe is on its way.
    Recorder server(
        [reply = c.reply](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          answer(reply)(req, res, {});
        });
    const auto provider = make_provider(server.origin());
    auto probe = provider.context_limit_probe("m", std::nullopt);
    ASSERT_TRUE(probe) << c.name;
    // One probe at a time per model.
    EXPECT_FALSE(provider.context_limit_probe("m", std::nullopt)) << c.name;
    auto ahead = run_ahead(std::move(probe));

    base::log::Capture capture;
    EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), c.limit) << c.name;
    EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), c.limit) << c.name;
    ahead.join();
    EXPECT_EQ(server.seen().size(), 1u) << c.name;
    EXPECT_EQ(count(capture.records(), kFallbackWarning), c.warnings) << c.name;
    const auto& cache = *provider.context_limit_cache();
    EXPECT_TRUE(cache.pending.empty()) << c.name;
    EXPECT_EQ(std::holds_alternative<CachedContextLimit::Failed>(cache.entries.at("m").value), c.failed) << c.name;
    // Known now: nothing left to probe ahead.
    EXPECT_FALSE(provider.context_limit_probe("m", std::nullopt)) << c.name;
  }
}

TEST(OpenAiContextLimitProbeTest, NothingToProbeWhenTheLimitIsGivenOrConfigured) {
  Recorder server(answer({.body = n_ctx_list("m", "8192")}));
  const auto provider = make_provider(server.origin(), {.custom_models = static_models()});
  EXPECT_FALSE(provider.context_limit_probe("m", 4096));
  EXPECT_FALSE(provider.context_limit_probe("local-a", std::nullopt));
  EXPECT_TRUE(provider.context_limit_cache()->pending.empty());
  EXPECT_EQ(server.seen().size(), 0u);
}

TEST(OpenAiContextLimitProbeTest, ADroppedProbeLeavesTheLookUpToAskItself) {
  Recorder server(answer({.body = n_ctx_list("m", "8192")}));
  const auto provider = make_provider(server.origin());
  provider.context_limit_probe("m", std::nullopt) = nullptr;
  EXPECT_TRUE(provider.context_limit_cache()->pending.empty());
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 8192u);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(OpenAiContextLimitProbeTest, TheLookUpWaitsNoLongerThanTheProbesOwnBound) {
  Recorder server(
      [](const httplib::Request&, httplib::Response&, const base::CancellationToken& stopping) { stopping.wait(); });
  const auto bound = std::chrono::milliseconds(1000);
  const auto late = std::chrono::milliseconds(600);
  const auto provider = make_provider(server.origin(), {.discovery_timeout = bound});
  const auto started = std::chrono::steady_clock::now();
  auto ahead = run_ahead(provider.context_limit_probe("m", std::nullopt));
  std::this_thread::sleep_for(late);

  base::log::Capture capture;
  EXPECT_EQ(provider.get_context_limit("m", std::nullopt, {}), 128000u);
  // Counted from when the probe was handed out, not from the look-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound + late / 2);
  ASSERT_EQ(count(capture.records(), kFallbackWarning), 1u);
  const auto& warning =
      *std::ranges::find_if(capture.records(), [](const auto& r) { return r.message == kFallbackWarning; });
  EXPECT_TRUE(std::ranges::any_of(warning.fields, [](const auto& f) {
    return f.first == "error" && f.second == "Request failed: Context-limit discovery timed out";
  }));
  EXPECT_TRUE(
      std::holds_alternative<CachedContextLimit::Failed>(provider.context_limit_cache()->entries.at("m").value));
  ahead.join();
}

class FixedAuth : public AuthProvider {
 public:
  explicit FixedAuth(base::Result<void> refresh) : refresh_(std::move(refresh)) {}
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken&) override {
    return std::pair<std::string, std::string>{"Authorization", "Bearer fixed"};
  }
  base::Result<void> refresh_credentials(const base::CancellationToken&) override { return refresh_; }

 private:
  base::Result<void> refresh_;
};

TEST(OpenAiModelsTest, RefreshCredentialsGoesThroughTheAuthProvider) {
  Recorder server(answer({}));
  auto bearer = make_provider(server.origin()).refresh_credentials({});
  ASSERT_FALSE(bearer.has_value());
  EXPECT_EQ(bearer.error().kind(), Kind::Authentication);
  EXPECT_EQ(bearer.error().text(), "credential refresh not supported");

  const auto refreshing =
      make_provider(server.origin(), {.auth = {AuthMethod::Custom{std::make_shared<FixedAuth>(base::Result<void>{})}}});
  EXPECT_TRUE(refreshing.refresh_credentials({}).has_value());

  const auto failing = make_provider(
      server.origin(), {.auth = {AuthMethod::Custom{std::make_shared<FixedAuth>(base::fail("command exited 1"))}}});
  auto failed = failing.refresh_credentials({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Kind::Authentication);
  EXPECT_EQ(failed.error().text(), "command exited 1");
}

}  // namespace
}  // namespace nuvex::providers
