#include "provider_types/provider.hpp"

#include <gtest/gtest.h>

#include "base/watch.hpp"
#include "fakes/scoped_catalog.hpp"

namespace nuvex::provider_types {
namespace {

using conversation::MessageContentBlock;
using conversation::Role;
using conversation::ThinkingContent;
using conversation::Usage;
using testing::model_record;
using testing::ScopedCatalog;

using Collected = std::expected<std::pair<Message, ProviderUsage>, ProviderError>;

// Implements only what every provider must.
class MinimalProvider : public Provider {
 public:
  std::string get_name() const override { return "minimal"; }
  ProviderResult<MessageStream> stream(const ModelConfig&, std::string_view, const std::vector<Message>&,
                                       const std::vector<mcp::Tool>&, const CancellationToken&) const override {
    if (stream_error) return std::unexpected(*stream_error);
    return MessageStream::from_vector(items);
  }

  std::vector<MessageStreamItem> items;
  std::optional<ProviderError> stream_error;
};

// Lists models without describing them.
class ListingProvider : public MinimalProvider {
 public:
  ProviderResult<std::vector<std::string>> fetch_supported_models(const CancellationToken&) const override {
    if (listing_error) return std::unexpected(*listing_error);
    return supported;
  }
  bool skip_canonical_filtering() const override { return skip_filtering; }

  std::vector<std::string> supported;
  std::optional<ProviderError> listing_error;
  bool skip_filtering = false;
};

struct DescribedProvider {
  static ProviderMetadata metadata() { return ProviderMetadata("described", "Described", "", "m", {}, "", {}); }
};
static_assert(ProviderDescriptor<DescribedProvider>);
static_assert(!ProviderDescriptor<MinimalProvider>);

MessageStreamItem chunk(std::optional<Message> message, std::optional<ProviderUsage> usage = std::nullopt) {
  return MessageStreamChunk(std::move(message), std::move(usage));
}
MessageStreamItem failure(ProviderError e) { return std::unexpected(std::move(e)); }

Message text_message(std::string_view text) { return Message::assistant().with_text(text); }
Message thinking_message(std::string thinking, std::string signature) {
  return Message::assistant().with_thinking(std::move(thinking), std::move(signature));
}
ProviderUsage usage_of(std::string model, std::int32_t input, std::int32_t output) {
  Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  return ProviderUsage(std::move(model), u);
}

Collected collect(std::vector<MessageStreamItem> items) {
  return collect_stream(MessageStream::from_vector(std::move(items)));
}

canonical::CanonicalModel dated(std::optional<std::string> release_date, bool tool_call = true,
                                std::vector<canonical::Modality> inputs = {canonical::Modality::Text}) {
  auto m = model_record(1000, std::nullopt, std::nullopt, std::move(inputs));
  m.release_date = std::move(release_date);
  m.tool_call = tool_call;
  return m;
}

TEST(Provider, AMinimalProviderAnswersTheDefaults) {
  ScopedCatalog scoped{canonical::CanonicalModelRegistry()};
  MinimalProvider p;
  const CancellationToken token;

  EXPECT_EQ(p.provider_session_id(), std::nullopt);
  EXPECT_TRUE(p.resume("sess", token).has_value());
  EXPECT_EQ(p.get_context_limit("some-model", std::nullopt, token), 128000u);
  EXPECT_EQ(p.get_context_limit("some-model", 4096, token), 4096u);
  EXPECT_EQ(p.retry_config(), (retry::RetryConfig{3, 1000, 2.0, 30000, false}));
  EXPECT_EQ(p.fetch_supported_models(token), std::vector<std::string>{});
  EXPECT_EQ(p.fetch_supported_model_info(token), std::vector<ModelInfo>{});
  EXPECT_EQ(p.fetch_recommended_models(false, token), std::vector<std::string>{});
  EXPECT_EQ(p.fetch_recommended_model_info(true, token), std::vector<ModelInfo>{});
  EXPECT_EQ(p.map_to_canonical_model("some-model", token).value(), std::nullopt);
  EXPECT_FALSE(p.skip_canonical_filtering());
  EXPECT_FALSE(p.manages_own_context());
  EXPECT_FALSE(p.uses_local_session_naming());
  EXPECT_TRUE(p.supports_builtin_tools());
  EXPECT_EQ(p.configure_oauth(token),
            std::unexpected(ProviderError::execution_error("OAuth configuration not supported by this provider")));
  EXPECT_EQ(p.refresh_credentials(token),
            std::unexpected(ProviderError::not_implemented("credential refresh not supported by this provider")));
  EXPECT_TRUE(p.update_mode("sess", conversation::NuvexMode::Approve, token).has_value());
  EXPECT_EQ(p.thinking_effort_support(), ThinkingEffortSupport{ThinkingEffortSupport::StandardLevels{}});
  EXPECT_FALSE(p.subscribe_thinking_effort_support().has_value());
  EXPECT_EQ(p.set_thinking_effort("sess", "high", token), false);
  EXPECT_TRUE(p.apply_model_selection(ModelConfig("m"), token).has_value());
  EXPECT_EQ(p.permission_routing(), PermissionRouting::AgentManaged);
  EXPECT_FALSE(p.handle_permission_confirmation("req", conversation::PermissionConfirmation{}, token));

  const ModelInfo info = p.fetch_model_info("o4-mini", token);
  EXPECT_EQ(info.name, "o4-mini");
  EXPECT_TRUE(info.reasoning);
  EXPECT_EQ(info.context_limit, std::nullopt);
}

TEST(Provider, CompleteCollectsTheStreamAndPassesItsFailureThrough) {
  MinimalProvider p;
  p.items = {chunk(text_message("Hi")), chunk(std::nullopt, usage_of("m-1", 3, 1))};

  auto done = p.complete(ModelConfig("m"), "system", {}, {}, {});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->first.as_concat_text(), "Hi");
  EXPECT_EQ(done->second.model, "m-1");

  p.stream_error = ProviderError::server_error("down");
  EXPECT_EQ(p.complete(ModelConfig("m"), "system", {}, {}, {}), std::unexpected(ProviderError::server_error("down")));
}

TEST(Provider, ContextLimitAndCanonicalIdComeFromTheCatalog) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "minimal", "big", model_record(500000, std::nullopt, std::nullopt));
  ScopedCatalog scoped(std::move(catalog));
  MinimalProvider p;

  EXPECT_EQ(p.get_context_limit("big", std::nullopt, {}), 500000u);
  EXPECT_EQ(p.get_context_limit("big", 1000, {}), 1000u);
  EXPECT_EQ(p.map_to_canonical_model("big-20250101", {}).value(), "minimal/big");
  EXPECT_EQ(p.map_to_canonical_model("BIG", {}).value(), std::nullopt);
}

TEST(Provider, AnUnreadableCatalogFailsTheOperationsThatNeedIt) {
  ScopedCatalog scoped(base::Error("catalog corrupt"));
  ListingProvider p;
  p.supported = {"a"};
  const auto expected = ProviderError::execution_error("Failed to load canonical registry: catalog corrupt");

  EXPECT_EQ(p.map_to_canonical_model("a", {}), std::unexpected(expected));
  EXPECT_EQ(p.fetch_recommended_models(false, {}), std::unexpected(expected));
  // Describing a model never fails: it falls back to the name.
  EXPECT_EQ(p.get_context_limit("a", std::nullopt, {}), 128000u);
  EXPECT_EQ(p.fetch_model_info("a", {}).name, "a");
}

TEST(CollectStream, MergesTextDeltasAndKeepsTheLastUsage) {
  Message first = text_message("Hel").with_id("msg_1");
  auto collected =
      collect({chunk(first, usage_of("early", 1, 1)), chunk(Message::user().with_id("msg_2").with_text("lo")),
               chunk(std::nullopt, usage_of("m-1", 10, 2))});

  ASSERT_TRUE(collected.has_value());
  const Message& m = collected->first;
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].as<mcp::TextContent>()->text, "Hello");
  // Only the first message's identity survives.
  EXPECT_EQ(m.id, "msg_1");
  EXPECT_EQ(m.role, Role::Assistant);
  EXPECT_EQ(collected->second.model, "m-1");
  EXPECT_EQ(collected->second.usage.input_tokens, 10);
}

TEST(CollectStream, TextForAnotherAudienceStartsANewBlock) {
  auto for_user = [](std::string text, std::optional<std::vector<Role>> audience) {
    mcp::TextContent c{std::move(text), std::nullopt,
                       mcp::Annotations{std::move(audience), std::nullopt, std::nullopt}};
    return Message::assistant().with_content(MessageContentBlock(std::move(c)));
  };
  auto collected = collect({chunk(text_message("a")), chunk(for_user("b", std::nullopt)),
                            chunk(for_user("c", std::vector<Role>{Role::User})),
                            chunk(for_user("d", std::vector<Role>{Role::User})), chunk(text_message("e"))});

  ASSERT_TRUE(collected.has_value());
  const auto& content = collected->first.content;
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0].as<mcp::TextContent>()->text, "ab");  // no annotations and no audience are alike
  EXPECT_EQ(content[1].as<mcp::TextContent>()->text, "cd");
  EXPECT_EQ(content[2].as<mcp::TextContent>()->text, "e");
}

TEST(CollectStream, ThinkingMergesUntilTheSignatureChanges) {
  Message two_blocks = thinking_message("x", "").with_text("visible");
  auto collected = collect({chunk(thinking_message("Let me ", "")), chunk(thinking_message("think", "S")),
                            chunk(thinking_message(" more", "S")), chunk(thinking_message("Other", "T")),
                            chunk(thinking_message("unsigned", "")), chunk(two_blocks)});

  ASSERT_TRUE(collected.has_value());
  const auto& content = collected->first.content;
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(*content[0].as<ThinkingContent>(), (ThinkingContent{"Let me think more", "S"}));
  EXPECT_EQ(*content[1].as<ThinkingContent>(), (ThinkingContent{"Other", "T"}));
  EXPECT_EQ(*content[2].as<ThinkingContent>(), (ThinkingContent{"unsigned", ""}));
  // A thinking block that shares its message with others is never merged.
  EXPECT_EQ(*content[3].as<ThinkingContent>(), (ThinkingContent{"x", ""}));
  EXPECT_EQ(content[4].as<mcp::TextContent>()->text, "visible");
}

TEST(CollectStream, ACancelledCollectionIsAnErrorNotAPartialReply) {
  CancellationToken token;
  token.cancel();
  std::vector<MessageStreamItem> items;
  items.emplace_back(MessageStreamChunk{text_message("Hel"), std::nullopt});
  EXPECT_EQ(collect_stream(MessageStream::from_vector(std::move(items)), token),
            std::unexpected(ProviderError::execution_error("request cancelled")));
}

TEST(CollectStream, FillsInWhatTheStreamLeftOut) {
  EXPECT_EQ(collect({}), std::unexpected(ProviderError::execution_error("Stream yielded no message")));

  auto usage_only = collect({chunk(std::nullopt, usage_of("m", 1, 2))});
  ASSERT_TRUE(usage_only.has_value());
  EXPECT_EQ(usage_only->first.role, Role::Assistant);
  EXPECT_TRUE(usage_only->first.content.empty());
  EXPECT_GT(usage_only->first.created, 0);

  auto message_only = collect({chunk(text_message("hi"))});
  ASSERT_TRUE(message_only.has_value());
  EXPECT_EQ(message_only->second.model, "unknown");
  EXPECT_EQ(message_only->second.usage, Usage{});
}

TEST(CollectStream, AnErrorItemDropsWhatWasCollected) {
  EXPECT_EQ(collect({chunk(text_message("partial"), usage_of("m", 1, 1)), failure(ProviderError::network_error("cut")),
                     chunk(text_message("never read"))}),
            std::unexpected(ProviderError::network_error("cut")));
}

TEST(StreamFromSingleMessage, YieldsOneItemThenEnds) {
  MessageStream s = stream_from_single_message(text_message("only"), usage_of("m", 1, 1));
  auto item = s.next();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->first->as_concat_text(), "only");
  EXPECT_EQ((*item)->second->model, "m");
  EXPECT_FALSE(s.next().has_value());
}

TEST(FetchRecommendedModels, KeepsCatalogModelsForTextAndToolsNewestFirst) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "minimal", "old", dated("2024-01-01"));
  testing::add_model(catalog, "minimal", "new", dated("2025-06-01"));
  testing::add_model(catalog, "minimal", "same-day", dated("2025-06-01"));
  testing::add_model(catalog, "minimal", "no-tools", dated("2024-06-01", false));
  testing::add_model(catalog, "minimal", "image-only", dated("2026-01-01", true, {canonical::Modality::Image}));
  testing::add_model(catalog, "minimal", "undated", dated(std::nullopt));
  ScopedCatalog scoped(std::move(catalog));
  ListingProvider p;
  p.supported = {"unknown-b", "old", "no-tools", "image-only", "new", "undated", "same-day", "unknown-a"};

  EXPECT_EQ(p.fetch_recommended_models(false, {}),
            (std::vector<std::string>{"new", "same-day", "old", "undated", "unknown-a", "unknown-b"}));
  EXPECT_EQ(p.fetch_recommended_models(true, {}),
            (std::vector<std::string>{"new", "same-day", "no-tools", "old", "undated", "unknown-a", "unknown-b"}));

  auto infos = p.fetch_recommended_model_info(false, {});
  ASSERT_TRUE(infos.has_value());
  ASSERT_EQ(infos->size(), 6u);
  EXPECT_EQ((*infos)[0].name, "new");
  EXPECT_EQ((*infos)[0].context_limit, 1000u);
  EXPECT_EQ((*infos)[5].context_limit, std::nullopt);

  p.skip_filtering = true;
  EXPECT_EQ(p.fetch_recommended_models(false, {}), p.supported);
}

TEST(FetchRecommendedModels, AnswersTheSupportedListWhenNothingPasses) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "minimal", "pic-b", dated("2025-01-01", true, {canonical::Modality::Image}));
  testing::add_model(catalog, "minimal", "pic-a", dated("2024-01-01", true, {canonical::Modality::Image}));
  ScopedCatalog scoped(std::move(catalog));
  ListingProvider p;
  p.supported = {"pic-b", "pic-a"};

  EXPECT_EQ(p.fetch_recommended_models(false, {}), p.supported);

  p.listing_error = ProviderError::network_error("offline");
  EXPECT_EQ(p.fetch_recommended_models(false, {}), std::unexpected(ProviderError::network_error("offline")));
  EXPECT_EQ(p.fetch_supported_model_info({}), std::unexpected(ProviderError::network_error("offline")));
}

TEST(ModelInformation, DescribesFromTheCatalogElseFromTheName) {
  canonical::CanonicalModelRegistry catalog;
  auto o3 = model_record(200000, 100000, false);  // the catalog beats the name
  o3.release_date = "2025-01-01";
  auto plain = model_record(8000, std::nullopt, std::nullopt);
  plain.release_date = "2025-02-01";  // newer, so recommended first
  testing::add_model(catalog, "prov", "o3", std::move(o3));
  testing::add_model(catalog, "prov", "plain", std::move(plain));
  ScopedCatalog scoped(std::move(catalog));

  const ModelInfo o3_info = model_info_for_provider_model("prov", "o3");
  EXPECT_EQ(o3_info.context_limit, 200000u);
  EXPECT_FALSE(o3_info.reasoning);
  EXPECT_EQ(model_info_for_provider_model("prov", "plain").reasoning, false);
  const ModelInfo unknown = model_info_for_provider_model("prov", "claude-x");
  EXPECT_EQ(unknown.context_limit, std::nullopt);
  EXPECT_TRUE(unknown.reasoning);
  EXPECT_EQ(unknown, (ModelInfo{.name = "claude-x", .reasoning = true}));

  const auto known = known_models_from_registry("prov");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].name, "plain");
  EXPECT_EQ(known[1].context_limit, 200000u);
  EXPECT_TRUE(known_models_from_registry("other").empty());
}

TEST(ModelInformation, MergeTakesTheFirstConfiguredRecordOfEachListedName) {
  ScopedCatalog scoped{canonical::CanonicalModelRegistry()};
  const std::vector<ModelInfo> configured = {ModelInfo{.name = "a", .context_limit = 1},
                                             ModelInfo{.name = "a", .context_limit = 2},
                                             ModelInfo{.name = "unlisted", .context_limit = 3}};

  const auto merged = merge_configured_model_info("p", {"b", "a", "a"}, configured);

  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], (ModelInfo{.name = "b"}));
  EXPECT_EQ(merged[1], configured[0]);
  EXPECT_EQ(merged[2], configured[0]);
}

TEST(ModelInfoJson, WritesKeysInTheirFixedOrder) {
  JsonMap params;
  params["b"] = 1;
  params["a"] = 2;
  const ModelInfo full{.name = "m",
                       .resolved_model = "m-2024",
                       .context_limit = 1000,
                       .input_token_cost = 0.5,
                       .output_token_cost = 1.5,
                       .currency = "$",
                       .supports_cache_control = true,
                       .reasoning = true,
                       .thinking_preservation_format = ThinkingPreservationFormat::ContentXml,
                       .request_params = params,
                       .supports_vision = false};
  EXPECT_EQ(base::write_compact(full),
            R"({"name":"m","resolved_model":"m-2024","context_limit":1000,"input_token_cost":0.5,)"
            R"("output_token_cost":1.5,"currency":"$","supports_cache_control":true,"reasoning":true,)"
            R"("thinking_preservation_format":"content_xml","request_params":{"b":1,"a":2},"supports_vision":false})");
  EXPECT_EQ(base::read_json_text<ModelInfo>(base::write_compact(full)), full);

  EXPECT_EQ(base::write_compact(ModelInfo{.name = "m"}),
            R"({"name":"m","context_limit":null,"input_token_cost":null,"output_token_cost":null,)"
            R"("currency":null,"supports_cache_control":null,"reasoning":false})");
}

TEST(ModelInfoJson, ReadsLeniently) {
  EXPECT_EQ(base::read_json_text<ModelInfo>(R"({"extra":1,"context_limit":null,"name":"m"})"),
            (ModelInfo{.name = "m"}));
  EXPECT_EQ(base::read_json_text<ModelInfo>(R"({"name":"m","thinking_preservation_format":"reasoning_content"})")
                ->thinking_preservation_format,
            ThinkingPreservationFormat::ReasoningContent);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{R"({"reasoning":true})", "missing field `name`"},
           Case{R"({"name":"m","name":"n"})", "duplicate field `name`"},
           Case{R"({"name":"m","thinking_preservation_format":"inline"})",
                "unknown variant `inline`, expected one of `content_prepend`, `content_xml`, `reasoning_content`"},
           Case{R"({"name":"m","context_limit":-1})", ""},
       }) {
    auto r = base::read_json_text<ModelInfo>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (!c.error.empty()) {
      EXPECT_NE(r.error().full_message().find(c.error), std::string::npos) << r.error().full_message();
    }
  }
}

TEST(ProviderMetadata, DescribesListedModelsAndAppliesBuilders) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "acme", "known", model_record(64000, std::nullopt, true));
  ScopedCatalog scoped(std::move(catalog));

  auto m = ProviderMetadata("acme", "Acme", "Acme models", "known", {"known", "gpt-5-mini", "llama"}, "https://docs",
                            {ConfigKey("ACME_API_KEY", true, true, std::nullopt, true)})
               .with_setup_steps({"Get a key"})
               .with_deprecated("acme-v2");

  ASSERT_EQ(m.known_models.size(), 3u);
  EXPECT_EQ(m.known_models[0], (ModelInfo{.name = "known", .context_limit = 64000, .reasoning = true}));
  EXPECT_EQ(m.known_models[1], (ModelInfo{.name = "gpt-5-mini", .reasoning = true}));
  EXPECT_EQ(m.known_models[2], (ModelInfo{.name = "llama"}));
  EXPECT_EQ(m.setup_steps, std::vector<std::string>{"Get a key"});
  EXPECT_EQ(m.setup, std::nullopt);
  EXPECT_EQ(m.deprecated, std::optional<std::optional<std::string>>("acme-v2"));

  const auto plain = DescribedProvider::metadata();
  EXPECT_TRUE(plain.setup_steps.empty());
  EXPECT_FALSE(plain.deprecated.has_value());
  EXPECT_EQ(std::move(ProviderMetadata(plain)).with_deprecated(std::nullopt).deprecated,
            std::optional<std::optional<std::string>>(std::optional<std::string>()));
}

TEST(ConfigKey, FactoriesSetTheLoginFlags) {
  const ConfigKey plain("TIMEOUT", false, false, "600");
  EXPECT_EQ(plain.default_value, "600");
  EXPECT_FALSE(plain.oauth_flow || plain.device_code_flow || plain.primary);

  const auto oauth = ConfigKey::new_oauth("TOKEN", true, true, std::nullopt, true);
  EXPECT_TRUE(oauth.oauth_flow);
  EXPECT_FALSE(oauth.device_code_flow);
  EXPECT_TRUE(oauth.primary);

  const auto device = ConfigKey::new_oauth_device_code("TOKEN", true, true, std::nullopt);
  EXPECT_TRUE(device.oauth_flow && device.device_code_flow);
}

}  // namespace
}  // namespace nuvex::provider_types
