// The Gemini provider against a loopback Gemini API: creation from the
// settings, the streamed request with its path, headers and retries, the
// reply stream and its failures, and the model listing with its catalog
// views.

#include "providers/google.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/memory_request_logger.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using testing::ScopedEnv;

constexpr const char* kModelsPrefix = "/v1beta/models/";
constexpr const char* kListing = "/v1beta/models";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

struct Drained {
  std::vector<std::string> texts;
  std::optional<provider_types::ProviderUsage> usage;
  std::optional<ProviderError> error;
};
Drained drain(provider_types::MessageStream stream) {
  Drained out;
  while (auto item = stream.next()) {
    if (!*item) {
      out.error = item->error();
      break;
    }
    if ((*item)->first) {
      std::string text = (*item)->first->as_concat_text();
      if (!text.empty()) out.texts.push_back(std::move(text));
    }
    if ((*item)->second) out.usage = (*item)->second;
  }
  return out;
}

std::string kind_name(ProviderError::Kind kind) {
  switch (kind) {
    case ProviderError::Kind::Authentication: return "Authentication";
    case ProviderError::Kind::RateLimitExceeded: return "RateLimitExceeded";
    case ProviderError::Kind::RequestFailed: return "RequestFailed";
    case ProviderError::Kind::ServerError: return "ServerError";
    case ProviderError::Kind::NetworkError: return "NetworkError";
    case ProviderError::Kind::ExecutionError: return "ExecutionError";
    default: return "other";
  }
}

// The settings and secrets of every test live in a temp root; the variables
// this provider reads start unset.
class GoogleTest : public fakes::SettingsRootTest {
 protected:
  GoogleTest()
      : SettingsRootTest(
            {"GOOGLE_API_KEY", "GOOGLE_HOST", "GEMINI25_THINKING_BUDGET", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {}

  // Built the way the registry builds it, aimed at `server`.
  static std::shared_ptr<GoogleProvider> created(const FakeProviderServer& server) {
    ScopedEnv host("GOOGLE_HOST", server.origin().c_str());
    ScopedEnv key("GOOGLE_API_KEY", "g-key");
    auto made = GoogleProviderDef::from_env({}, std::nullopt);
    EXPECT_TRUE(made) << made.error().full_message();
    return made ? std::static_pointer_cast<GoogleProvider>(*made) : nullptr;
  }

  FakeProviderServer server_;
};

TEST_F(GoogleTest, ATurnThroughTheRegistryStreamsChunkByChunk) {
  server_.route("POST", kModelsPrefix,
                {FakeReply::sse(fakes::gemini_text_chunk("Hel"))
                     .then(fakes::gemini_text_chunk("lo") + fakes::gemini_end(5, 2), std::chrono::milliseconds(300))});
  ScopedEnv host("GOOGLE_HOST", server_.origin().c_str());
  ScopedEnv key("GOOGLE_API_KEY", "g-key");
  ScopedEnv budget("GEMINI25_THINKING_BUDGET", "4096");
  auto provider = init::create("google", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  EXPECT_EQ((*provider)->get_name(), "google");

  ModelConfig config("gemini-2.5-pro");
  config.request_headers.emplace();
  config.request_headers->emplace("x-extra", "1");
  auto stream = session_context::with_session_id(
      "sess-1", [&] { return (*provider)->stream(config, "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first && *first && (*first)->first);
  EXPECT_EQ((*first)->first->as_concat_text(), "Hel");
  // The rest is still on its way: the text above came off the wire as it arrived.
  EXPECT_EQ(server_.count("POST", kModelsPrefix), 1u);
  const auto rest = drain(std::move(*stream));
  EXPECT_FALSE(rest.error) << rest.error->display();
  EXPECT_EQ(rest.texts, std::vector<std::string>{"lo"});
  ASSERT_TRUE(rest.usage);
  EXPECT_EQ(rest.usage->usage.input_tokens, 5);
  EXPECT_EQ(rest.usage->usage.output_tokens, 2);

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(request.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("agent-session-id"), "sess-1");
  EXPECT_EQ(request.header("x-extra"), "1");
  EXPECT_EQ(request.json["contents"].at(0)["parts"].at(0)["text"], "hi") << request.body;
  EXPECT_EQ(request.json["systemInstruction"]["parts"].at(0)["text"], "be brief") << request.body;
  // The provider's budget reaches the body of a thinking model.
  EXPECT_EQ(request.json["generationConfig"]["thinkingConfig"]["thinkingBudget"], 4096) << request.body;
}

TEST_F(GoogleTest, TheModelNameStaysOneSegmentOfThePath) {
  struct Case {
    std::string model;
    std::string segment;  // as sent
  };
  const std::vector<Case> cases = {
      {"gemini-2.5-flash", "gemini-2.5-flash"},
      // A name already holding "models/" is not trimmed: the service sees it whole.
      {"models/gemini-2.5-pro", "models%2Fgemini-2.5-pro"},
      {"a?alt=json#frag", "a%3Falt%3Djson%23frag"},
      {"../../v1/files", "..%2F..%2Fv1%2Ffiles"},
      {"tuned model:100%", "tuned%20model%3A100%25"},
  };
  server_.route("POST", kModelsPrefix, {FakeReply::sse(fakes::gemini_text_reply("ok"))});
  auto provider = created(server_);
  ASSERT_TRUE(provider);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto stream = provider->stream(ModelConfig(c.model), "", hello(), {}, {});
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"o", "k"}));
    const auto request = server_.seen().back();
    EXPECT_EQ(request.target, "/v1beta/models/" + c.segment + ":streamGenerateContent?alt=sse");
    EXPECT_EQ(request.path, "/v1beta/models/" + c.model + ":streamGenerateContent");
    EXPECT_EQ(request.params.size(), 1u);
    EXPECT_EQ(request.params.find("alt")->second, "sse");
  }
}

TEST_F(GoogleTest, RetryableStatusesAreSentAgainAndTheRestEndTheCallAtOnce) {
  ScopedEnv skip_backoff("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  auto& logger = fakes::process_request_logger();
  const auto ok = FakeReply::sse(fakes::gemini_text_reply("hi"));
  const auto busy = FakeReply::json(429, fakes::gemini_error(429, "RESOURCE_EXHAUSTED", "quota"));
  const auto denied = FakeReply::json(401, fakes::gemini_error(401, "UNAUTHENTICATED", "bad key"));
  const auto refused = FakeReply::json(400, fakes::gemini_error(400, "INVALID_ARGUMENT", "odd field"));
  const auto down = FakeReply::json(503, fakes::gemini_error(503, "UNAVAILABLE", "later"));
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::string outcome;  // "stream", or the error kind
  };
  const std::vector<Case> cases = {
      {"two rate limits, then a reply", {busy, busy, ok}, 3, "stream"},
      {"rate limited throughout", {busy}, 4, "RateLimitExceeded"},
      {"unauthenticated", {denied}, 1, "Authentication"},
      {"a plain bad request", {refused}, 4, "RequestFailed"},
      {"unavailable, then a reply", {down, ok}, 2, "stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    server.route("POST", kModelsPrefix, c.replies);
    auto provider = created(server);
    ASSERT_TRUE(provider);
    const std::size_t entries_before = logger.entries().size();

    auto stream = provider->stream(ModelConfig("gemini-2.0-flash"), "", hello(), {}, {});
    EXPECT_EQ(server.count("POST", kModelsPrefix), c.requests);
    if (stream) {
      EXPECT_EQ(c.outcome, "stream");
      EXPECT_EQ(drain(std::move(*stream)).texts, (std::vector<std::string>{"h", "i"}));
    } else {
      EXPECT_EQ(kind_name(stream.error().kind()), c.outcome) << stream.error().display();
    }

    // One entry per call, closed, ending with the error of a failed one.
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size() - entries_before, 1u);
    const auto& entry = entries[entries_before];
    EXPECT_FALSE(entry.open);
    ASSERT_FALSE(entry.records.empty());
    if (!stream) {
      EXPECT_TRUE(entry.records.back().contains(stream.error().text())) << entry.records.back();
    }
  }
}

TEST_F(GoogleTest, AStreamEndsAtItsFirstFailure) {
  const std::string long_line = "data: " + std::string(formats::BodyLines::kMaxLine + 1, 'a') + "\n\n";
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::string> texts;
    std::string kind;
    std::string error;  // the start of its text
  };
  const std::vector<Case> cases = {
      {"an error event",
       FakeReply::sse(fakes::gemini_text_chunk("Hel") +
                      fakes::gemini_event(fakes::gemini_error(429, "RESOURCE_EXHAUSTED", "quota")) +
                      fakes::gemini_text_chunk("lo")),
       {"Hel"},
       "RequestFailed",
       "Google API error (RESOURCE_EXHAUSTED): quota"},
      {"a connection cut midway",
       FakeReply::sse(fakes::gemini_text_chunk("Hel")).then("data: {\"cand", std::chrono::milliseconds(200)).cut(),
       {"Hel"},
       "NetworkError",
       "Stream decode error: "},
      {"a line beyond the cap",
       FakeReply::sse(fakes::gemini_text_chunk("Hel") + long_line),
       {"Hel"},
       "NetworkError",
       "Stream decode error: line longer than 16777216 bytes"},
      {"a line that is not UTF-8",
       FakeReply::sse(fakes::gemini_text_chunk("Hel") + "data: \"\xff\"\n\n"),
       {"Hel"},
       "NetworkError",
       "Stream decode error: stream line is not valid UTF-8"},
  };
  auto& logger = fakes::process_request_logger();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    server.route("POST", kModelsPrefix, {c.reply});
    auto provider = created(server);
    ASSERT_TRUE(provider);
    const std::size_t entries_before = logger.entries().size();
    auto stream = provider->stream(ModelConfig("gemini-2.0-flash"), "", hello(), {}, {});
    ASSERT_TRUE(stream) << stream.error().display();
    auto drained = drain(std::move(*stream));
    EXPECT_EQ(drained.texts, c.texts);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(kind_name(drained.error->kind()), c.kind);
    EXPECT_TRUE(drained.error->text().starts_with(c.error)) << drained.error->text();
    EXPECT_FALSE(logger.entries().at(entries_before).open);
  }
}

TEST_F(GoogleTest, DroppingAStreamClosesItsLogEntry) {
  server_.route("POST", kModelsPrefix, {FakeReply::sse(fakes::gemini_text_chunk("Hel")).hold()});
  auto provider = created(server_);
  ASSERT_TRUE(provider);
  auto& logger = fakes::process_request_logger();
  const std::size_t entries_before = logger.entries().size();
  {
    auto stream = provider->stream(ModelConfig("gemini-2.0-flash"), "", hello(), {}, {});
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(logger.entries().at(entries_before).open);
  }
  EXPECT_FALSE(logger.entries().at(entries_before).open);
  server_.release();
}

TEST_F(GoogleTest, CreationReadsTheKeyTheHostAndTheThinkingBudget) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::int32_t> budget;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"4096", 4096},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"lots", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
  };
  ScopedEnv key("GOOGLE_API_KEY", "g-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv budget("GEMINI25_THINKING_BUDGET", c.value);
    auto made = GoogleProviderDef::from_env({}, std::nullopt);
    ASSERT_TRUE(made) << made.error().full_message();
    const auto& provider = static_cast<const GoogleProvider&>(**made);
    EXPECT_EQ(provider.thinking_budget(), c.budget);
    EXPECT_EQ(provider.api_client().base_url(), "https://generativelanguage.googleapis.com");
  }

  // A bad CA file is found at creation, not at the first request.
  auto bad_tls = GoogleProviderDef::from_env({}, provider_types::TlsConfig{}.with_ca_cert("/nonexistent/nuvex-ca.pem"));
  ASSERT_FALSE(bad_tls);
  EXPECT_TRUE(bad_tls.error().full_message().contains("nuvex-ca.pem")) << bad_tls.error().full_message();

  ScopedEnv no_key("GOOGLE_API_KEY", nullptr);
  auto missing = GoogleProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().contains("GOOGLE_API_KEY")) << missing.error().message();

  // Set-up screens read the declaration; the provider's own descriptor has none.
  auto declared = GoogleProviderDef::metadata();
  ASSERT_TRUE(declared.setup.has_value());
  EXPECT_EQ(declared.setup->setup_method, canonical::ProviderSetupMethod::SingleApiKey);
  EXPECT_EQ(declared.setup->category, canonical::ProviderSetupCategory::Model);
  EXPECT_EQ(declared.setup->group, canonical::ProviderSetupGroup::Default);
  EXPECT_FALSE(GoogleProvider::metadata().setup.has_value());
  declared.setup.reset();
  EXPECT_EQ(declared, GoogleProvider::metadata());
  EXPECT_EQ(declared.setup_steps.size(), 4u);
}

TEST_F(GoogleTest, ListingAsksOnceAndReportsFailuresByKind) {
  const Json listing = {{"models",
                         {{{"name", "models/gemini-2.5-pro"}},
                          {{"name", "models/gemini-2.0-flash"}},
                          {{"name", "models/aqa"}},
                          {{"name", "models/mystery"}}}}};
  struct Case {
    FakeReply reply;
    std::string expected;  // the ids joined by ",", or the error kind and the start of its text
  };
  const std::vector<Case> cases = {
      {FakeReply::json(200, listing), "aqa,gemini-2.0-flash,gemini-2.5-pro,mystery"},
      {FakeReply::json(403, fakes::gemini_error(403, "PERMISSION_DENIED", "no")), "Authentication"},
      {FakeReply::json(500, fakes::gemini_error(500, "INTERNAL", "oops")), "ServerError"},
      {FakeReply::json(429, fakes::gemini_error(429, "RESOURCE_EXHAUSTED", "quota")), "RateLimitExceeded"},
      {FakeReply::json(200, Json::object()), "RequestFailed: Missing 'models' array in Google models response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body());
    FakeProviderServer server;
    server.route("GET", kListing, {c.reply});
    auto provider = created(server);
    ASSERT_TRUE(provider);
    auto listed = session_context::with_session_id("sess-l", [&] { return provider->fetch_supported_models({}); });
    std::string got;
    if (listed) got = fmt::format("{}", fmt::join(*listed, ","));
    else got = kind_name(listed.error().kind()) + ": " + listed.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;

    // No retry: whoever refreshes the listing asks again.
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, kListing);
    EXPECT_EQ(seen[0].header("x-goog-api-key"), "g-key");
    EXPECT_EQ(seen[0].header("agent-session-id"), "sess-l");
  }

  // Nothing listening.
  auto unreachable = GoogleProvider::create("http://127.0.0.1:9", "k", std::nullopt, nullptr, std::nullopt).value();
  auto failed = unreachable->fetch_supported_models({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProviderError::Kind::NetworkError) << failed.error().display();
}

TEST_F(GoogleTest, TheCatalogOrdersTheRecommendedModelsAndGivesTheLimits) {
  canonical::CanonicalModelRegistry catalog;
  auto record = [](std::size_t limit, const char* date, bool tools) {
    auto m = testing::model_record(limit, std::nullopt, true);
    m.release_date = date;
    m.tool_call = tools;
    return m;
  };
  testing::add_model(catalog, "google", "gemini-2.5-pro", record(1048576, "2025-06-17", true));
  testing::add_model(catalog, "google", "gemini-2.0-flash", record(1000000, "2025-02-05", true));
  testing::add_model(catalog, "google", "aqa", record(7168, "2023-12-01", false));
  testing::ScopedCatalog scoped(std::move(catalog));

  server_.route("GET", kListing,
                {FakeReply::json(200, {{"models",
                                        {{{"name", "models/mystery"}},
                                         {{"name", "models/gemini-2.0-flash"}},
                                         {{"name", "models/aqa"}},
                                         {{"name", "models/gemini-2.5-pro"}}}}})});
  auto provider = created(server_);
  ASSERT_TRUE(provider);
  using Ids = std::vector<std::string>;
  // Dated ones newest first, then those the catalog does not know.
  EXPECT_EQ(provider->fetch_recommended_models(false, {}).value(),
            (Ids{"gemini-2.5-pro", "gemini-2.0-flash", "mystery"}));
  EXPECT_EQ(provider->fetch_recommended_models(true, {}).value(),
            (Ids{"gemini-2.5-pro", "gemini-2.0-flash", "aqa", "mystery"}));
  EXPECT_EQ(provider->map_to_canonical_model("gemini-2.5-pro", {}).value(), "google/gemini-2.5-pro");

  EXPECT_EQ(provider->get_context_limit("gemini-2.5-pro", std::nullopt, {}), 1048576u);
  EXPECT_EQ(provider->get_context_limit("gemini-2.5-pro", 32000, {}), 32000u);
  EXPECT_EQ(provider->get_context_limit("mystery", std::nullopt, {}), 128000u);
}

}  // namespace
}  // namespace nuvex::providers
