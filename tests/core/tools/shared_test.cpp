#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/tools/register.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "pext_fixture.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::tools {
namespace {

using base::Json;
using testing_support::PlatformExtensionTest;

TEST(PlatformNotification, AttachesBesideOtherMetaAndOverwritesCallerKeys) {
  struct Case {
    const char* name;
    std::optional<Json> meta;
    Json params;
    std::string expected_meta;
  };
  const std::vector<Case> cases = {
      {"no meta", std::nullopt, Json{{"app", "clock"}},
       R"({"platform_notification":{"method":"platform_event","params":)"
       R"({"app":"clock","extension":"apps","event_type":"app_created"}}})"},
      // A caller's "extension" keeps its place and takes the extension name.
      {"caller keys", std::nullopt, Json{{"extension", "mine"}, {"app", "clock"}},
       R"({"platform_notification":{"method":"platform_event","params":)"
       R"({"extension":"apps","app":"clock","event_type":"app_created"}}})"},
      {"other meta kept, old notification replaced", Json{{"keep", 1}, {"platform_notification", {{"method", "old"}}}},
       Json::object(),
       R"({"keep":1,"platform_notification":{"method":"platform_event","params":)"
       R"({"extension":"apps","event_type":"app_created"}}})"},
  };
  for (const auto& c : cases) {
    auto base = error_result("done");
    base.meta = c.meta;
    auto result = PlatformExtensionContext::result_with_platform_notification(base, "apps", "app_created", c.params);
    ASSERT_TRUE(result.meta) << c.name;
    EXPECT_EQ(base::to_compact(*result.meta), c.expected_meta) << c.name;
    EXPECT_EQ(result.content, base.content) << c.name;
    EXPECT_EQ(result.is_error, true) << c.name;
  }
}

class ModelConfigForSession : public PlatformExtensionTest {};

TEST_F(ModelConfigForSession, StoredSettingsWinEvenWithoutAProvider) {
  provider_types::ModelConfig stored("stored-model");
  stored.max_tokens = 77;
  ASSERT_TRUE(sessions->update(session_id).model_config(stored).apply({}));
  auto config = context.model_config_for_session(session_id);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->model_name, "stored-model");
  EXPECT_EQ(config->max_tokens, 77);
}

TEST_F(ModelConfigForSession, FallsBackToTheActiveProviderAndModel) {
  EXPECT_EQ(context.model_config_for_session("no-such-session").error(),
            "Could not resolve model config: missing provider");
  testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
  EXPECT_EQ(context.model_config_for_session(session_id).error(), "Could not resolve model config: missing model");
  testing::ScopedEnv model("NUVEX_MODEL", "gpt-4o");
  auto config = context.model_config_for_session("no-such-session");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->model_name, "gpt-4o");
  // A session without stored settings resolves the same way.
  ASSERT_TRUE(context.model_config_for_session(session_id));

  testing::ScopedEnv bad_tokens("NUVEX_MAX_TOKENS", "0");
  auto failed = context.model_config_for_session(session_id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not resolve model config: ")) << failed.error();
}

// A call of a turn takes the configuration the turn read with the row, else
// the active one from the turn's settings; a call for another session reads
// that session's row.
TEST_F(ModelConfigForSession, ACallOfATurnGoesByTheTurnsFacts) {
  ASSERT_TRUE(sessions->update(session_id).model_config(provider_types::ModelConfig("stored-model")).apply({}));
  auto facts_with = [&](std::optional<provider_types::ModelConfig> config) {
    return std::make_shared<const agents::TurnFacts>(agents::TurnFacts{
        .session_id = session_id,
        .subagent = false,
        .working_dir = {},
        .recipe = std::nullopt,
        .model_config = std::move(config),
        .settings = std::make_shared<const Json>(Json{{"NUVEX_PROVIDER", "openai"}, {"NUVEX_MODEL", "gpt-4o"}})});
  };
  auto call = call_context();
  call.turn = facts_with(provider_types::ModelConfig("turn-model"));
  EXPECT_EQ(context.model_config_for_call(call).value().model_name, "turn-model");
  call.turn = facts_with(std::nullopt);
  EXPECT_EQ(context.model_config_for_call(call).value().model_name, "gpt-4o");
  call.session_id = "other";
  EXPECT_EQ(context.model_config_for_call(call).error(), "Could not resolve model config: missing provider");
}

TEST_F(ModelConfigForSession, AzureFoundryTakesNothingFromTheCatalog) {
  testing::ScopedCatalog catalog([] {
    canonical::CanonicalModelRegistry c;
    for (const char* provider : {"openai", "azure_foundry"})
      testing::add_model(c, provider, "seer",
          testing::model_record(64000, 1000, std::nullopt, {canonical::Modality::Text, canonical::Modality::Image}));
    return c;
  }());
  testing::ScopedEnv model("NUVEX_MODEL", "seer");
  {
    testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
    auto config = context.model_config_for_session(session_id);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->supports_vision.has_value());
  }
  testing::ScopedEnv provider("NUVEX_PROVIDER", "azure_foundry");
  auto config = context.model_config_for_session(session_id);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->supports_vision, std::nullopt);
  EXPECT_EQ(config->max_tokens, std::nullopt);
}

class MinimalClient : public PlatformClient {
 public:
  MinimalClient() : PlatformClient({.name = "minimal", .title = "Minimal", .instructions = "Do it."}) {}
  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string&, std::optional<std::string>,
                                                             const base::CancellationToken&) override {
    return mcp::ListToolsResult{};
  }
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext&, const std::string&,
                                                           std::optional<Json>,
                                                           const base::CancellationToken&) override {
    return text_result("ok");
  }
};

TEST(PlatformClientSlots, UnservedSlotsFailClosedAndSubscribeEndsAtOnce) {
  MinimalClient client;
  EXPECT_EQ(client.list_prompts("s", std::nullopt, {}).error().display(), "Transport closed");
  EXPECT_EQ(client.get_prompt("s", "p", Json::object(), {}).error().display(), "Transport closed");
  EXPECT_EQ(client.list_resources("s", std::nullopt, {}).error().display(), "Transport closed");
  EXPECT_EQ(client.read_resource("s", "ui://x", {}).error().display(), "Transport closed");
  auto receiver = client.subscribe();
  EXPECT_EQ(receiver.recv().error(), base::WaitError::Closed);
  EXPECT_EQ(client.get_moim("s", {}), std::nullopt);

  auto info = client.get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(base::to_compact(info->capabilities), R"({"tools":{}})");
  EXPECT_EQ(base::to_compact(*info->server_info), R"({"name":"minimal","version":"1.0.0","title":"Minimal"})");
  EXPECT_EQ(client.get_instructions("s", "/"), "Do it.");
}

TEST(PlatformTableFactories, EveryRowHasExactlyOneFactory) {
  std::multiset<std::string> keys;
  for (const auto& row : table_factories()) keys.emplace(row.key);
  std::multiset<std::string> rows;
  for (const auto& [key, def] : *config::PLATFORM_EXTENSIONS) rows.insert(key);
  EXPECT_EQ(keys, rows);
  for (const auto& key : rows) EXPECT_TRUE(agents::extension_manager::platform_extension_factory(key)) << key;
}

TEST(PlatformTableFactories, UnbuiltRowsYieldNoClientAndSayItOnce) {
  base::log::Capture capture;
  auto factory = agents::extension_manager::platform_extension_factory("orchestrator");
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)(PlatformExtensionContext{}), nullptr);
  EXPECT_EQ((*factory)(PlatformExtensionContext{}), nullptr);
  auto said = std::count_if(capture.records().begin(), capture.records().end(), [](const auto& r) {
    return r.message == "orchestrator extension is not available yet" && r.level == base::log::Level::Info;
  });
  EXPECT_EQ(said, 1);
}

class ExtensionDataUpdate : public PlatformExtensionTest {};

TEST_F(ExtensionDataUpdate, ConcurrentWritersOfOneSessionLoseNoKey) {
  constexpr int kWriters = 8, kRounds = 10;
  // Half the writers go through a second store over the same file, as a
  // second process would.
  auto other = session::SessionManager::create(data.path());
  ASSERT_TRUE(other);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const auto& store = w % 2 ? *other : *sessions;
      for (int r = 0; r < kRounds; ++r) {
        auto written = store.update_extension_data(session_id, [&](session::ExtensionData& data) {
          data.set_extension_state("writer" + std::to_string(w), "v" + std::to_string(r), r);
          return base::Result<void>{};
        });
        EXPECT_TRUE(written) << written.error().full_message();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto session = sessions->get_session(session_id, false, {});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->extension_data.values().size(), std::size_t{kWriters * kRounds});
}

TEST_F(ExtensionDataUpdate, AFailedChangeWritesNothingAndUnknownSessionsFail) {
  ASSERT_TRUE(sessions->update_extension_data(session_id, [](session::ExtensionData& data) {
    data.set_extension_state("kept", "v0", 1);
    return base::Result<void>{};
  }));
  auto failed = sessions->update_extension_data(session_id, [](session::ExtensionData& data) -> base::Result<void> {
    data.set_extension_state("lost", "v0", 2);
    return base::fail("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_message(), "no");
  auto session = sessions->get_session(session_id, false, {});
  ASSERT_TRUE(session);
  EXPECT_EQ(base::to_compact(session::to_json(session->extension_data)), R"({"kept.v0":1})");

  auto unknown = sessions->update_extension_data("nope", [](session::ExtensionData&) { return base::Result<void>{}; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full_message(), "Session not found");
}

}  // namespace
}  // namespace nuvex::tools
