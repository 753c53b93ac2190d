#include "core/turn/machine/provider_adapter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::ProviderUsage;
using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
using Items = std::vector<MessageStreamItem>;

mcp::Tool tool(std::string name) {
  mcp::Tool t;
  t.name = std::move(name);
  return t;
}

conversation::ToolCall call(std::string name) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  return params;
}

MessageStreamItem part(Message message) { return MessageStreamChunk(std::move(message), std::nullopt); }
MessageStreamItem usage_item() {
  return MessageStreamChunk(std::nullopt, ProviderUsage("m1", conversation::Usage{5, 7, 12, {}, {}}));
}

// A provider with answers of its own for what the adapter forwards or hides.
class ListingProvider : public ScriptedProvider {
 public:
  std::optional<std::string> provider_session_id() const override { return "remote-7"; }
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const provider_types::CancellationToken&) const override {
    return std::vector<std::string>{"m1", "m2"};
  }
  std::size_t get_context_limit(std::string_view, std::optional<std::size_t>,
                                const provider_types::CancellationToken&) const override {
    return 4242;
  }
  provider_types::ModelInfo fetch_model_info(std::string_view model,
                                             const provider_types::CancellationToken&) const override {
    provider_types::ModelInfo info;
    info.name = std::string(model);
    info.resolved_model = "resolved-" + std::string(model);
    return info;
  }
};

class ProviderAdapterTest : public fakes::SettingsRootTest {
 protected:
  ProviderAdapterTest() : SettingsRootTest({"NUVEX_PROVIDER_SKIP_BACKOFF", "NUVEX_THINKING_EFFORT"}) {
    wrapped->own_context = true;
  }

  Items drain(provider_types::MessageStream stream) {
    Items items;
    while (auto item = stream.next()) items.push_back(std::move(*item));
    return items;
  }

  Items run(std::vector<Message> messages, std::vector<mcp::Tool> tools) {
    auto stream = adapter.stream(ModelConfig("m1"), "system", messages, tools, {});
    EXPECT_TRUE(stream);
    return stream ? drain(std::move(*stream)) : Items{};
  }

  std::shared_ptr<ListingProvider> wrapped = std::make_shared<ListingProvider>();
  NuvexInferenceProvider adapter{wrapped, std::nullopt};
};

TEST_F(ProviderAdapterTest, CompleteIsTheCollectedStream) {
  wrapped->replies = {Items{part(Message::assistant().with_text("Hel")), part(Message::assistant().with_text("lo")),
                            part(Message::assistant().with_tool_request("t1", call("functions.developer__shell"))),
                            usage_item()}};
  const std::vector<Message> messages{Message::user().with_text("hi")};
  const std::vector<mcp::Tool> tools{tool("developer__shell")};

  auto streamed = adapter.stream(ModelConfig("m1"), "system", messages, tools, {});
  ASSERT_TRUE(streamed);
  auto collected = provider_types::collect_stream(std::move(*streamed));
  auto completed = adapter.complete(ModelConfig("m1"), "system", messages, tools, {});
  ASSERT_TRUE(collected);
  ASSERT_TRUE(completed);

  auto without_id = [](Message m) {
    m.id.reset();
    return m;
  };
  EXPECT_EQ(without_id(completed->first), without_id(collected->first));
  EXPECT_EQ(completed->first.as_concat_text(), "Hello");
  EXPECT_EQ(completed->second.usage, collected->second.usage);
  EXPECT_EQ(completed->second.usage.total_tokens, 12);
}

TEST_F(ProviderAdapterTest, RepliesGetRepairedNamesAndTheAdvertisedToolsNote) {
  wrapped->replies = {Items{part(Message::assistant()
                                     .with_tool_request("t1", call("functions.developer__shell"))
                                     .with_tool_request("t2", call("nobody__knows"))),
                            usage_item()}};

  const Items items =
      run({Message::user().with_text("hi")}, {tool("b_tool"), tool("developer__shell"), tool("b_tool")});

  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0] && items[0]->first);
  const Message& reply = *items[0]->first;
  std::vector<std::string> names;
  for (const auto& block : reply.content)
    if (const auto* request = block.as<conversation::ToolRequest>()) names.push_back(request->tool_call->name);
  EXPECT_EQ(names, (std::vector<std::string>{"developer__shell", "nobody__knows"}));
  const auto* note = reply.metadata.operation_note("llm", "advertised_tools");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(*note, base::Json::parse(R"(["b_tool","developer__shell"])"));
  // A usage-only item passes as it came.
  ASSERT_TRUE(items[1]);
  EXPECT_FALSE(items[1]->first);
  EXPECT_EQ(items[1]->second->usage.input_tokens, 5);
}

TEST_F(ProviderAdapterTest, UnclaimedMarksNeverReachTheProviderAndResultsGetTheToolList) {
  wrapped->replies = {Items{part(Message::assistant().with_text("ok"))}};
  const auto mark = base::Json::parse(R"({"keep":1,"nuvex.unclaimed_tool":true})");
  mcp::CallToolResult not_available;
  not_available.content.push_back(
      mcp::TextContent{.text = "Tool 'x' is not available.", .meta = {}, .annotations = {}});
  not_available.is_error = true;
  Message responses = Message::user();
  responses.add_tool_response_with_metadata("t1", not_available, mark);
  responses.add_tool_response_with_metadata(
      "t2", std::unexpected(mcp::ErrorData{-32603, "Final output tool not defined", std::nullopt}), mark);
  const std::vector<Message> messages{
      Message::user().with_text("hi"),
      Message::assistant().with_tool_request("t1", call("x")).with_tool_request("t2", call("recipe__final_output")),
      responses,
  };

  run(messages, {tool("zeta"), tool("Alpha"), tool("zeta")});

  const auto calls = wrapped->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 3u);
  const auto& sent = calls[0].messages[2].content;
  ASSERT_EQ(sent.size(), 2u);
  const auto& success = *sent[0].as<conversation::ToolResponse>();
  EXPECT_EQ(*success.metadata, base::Json::parse(R"({"keep":1})"));
  ASSERT_EQ(success.tool_result->content.size(), 2u);
  EXPECT_EQ(std::get<mcp::TextContent>(success.tool_result->content[1]).text, "Available tools: [Alpha, zeta].");
  const auto& failure = *sent[1].as<conversation::ToolResponse>();
  EXPECT_EQ(*failure.metadata, base::Json::parse(R"({"keep":1})"));
  EXPECT_FALSE(failure.tool_result);
  // The caller's messages keep their marks.
  EXPECT_TRUE(messages[2].content[0].as<conversation::ToolResponse>()->metadata->contains("nuvex.unclaimed_tool"));
}

TEST_F(ProviderAdapterTest, TheHintListsEachNameOnceInByteOrder) {
  EXPECT_EQ(available_tools_hint({}), "Available tools: [].");
  EXPECT_EQ(available_tools_hint({tool("beta"), tool("Alpha"), tool("alpha_2"), tool("beta")}),
            "Available tools: [Alpha, alpha_2, beta].");
}

TEST_F(ProviderAdapterTest, TheCallRunsUnderTheTasksSessionId) {
  wrapped->replies = {Items{part(Message::assistant().with_text("ok"))}};
  session_context::with_session_id("20261228_3", [&] { run({Message::user().with_text("hi")}, {}); });
  const auto calls = wrapped->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, std::optional<std::string>("20261228_3"));
}

TEST_F(ProviderAdapterTest, ForwardsTheCallsThatMatterAndAnswersTheRestItself) {
  EXPECT_EQ(adapter.get_name(), "scripted");
  EXPECT_EQ(adapter.provider_session_id(), std::optional<std::string>("remote-7"));
  EXPECT_EQ(adapter.get_context_limit("m1", std::nullopt, {}), 4242u);
  EXPECT_EQ(adapter.fetch_model_info("m1", {}).resolved_model, std::optional<std::string>("resolved-m1"));
  EXPECT_TRUE(adapter.resume("remote-7", {}));

  auto supported = adapter.fetch_supported_models({});
  ASSERT_TRUE(supported);
  EXPECT_TRUE(supported->empty());
  auto info = adapter.fetch_supported_model_info({});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->empty());
  EXPECT_FALSE(adapter.manages_own_context());
  EXPECT_FALSE(adapter.uses_local_session_naming());
  EXPECT_FALSE(adapter.skip_canonical_filtering());
  EXPECT_TRUE(adapter.supports_builtin_tools());
  EXPECT_EQ(adapter.configure_oauth({}).error().text(), "OAuth configuration not supported by this provider");
  EXPECT_EQ(adapter.refresh_credentials({}).error().text(), "credential refresh not supported by this provider");
  EXPECT_EQ(wrapped->refreshes.load(), 0);
  EXPECT_TRUE(adapter.update_mode("s", conversation::NuvexMode::Chat, {}));
  EXPECT_TRUE(wrapped->mode_updates().empty());
  auto effort = adapter.set_thinking_effort("s", "high", {});
  ASSERT_TRUE(effort);
  EXPECT_FALSE(*effort);
  EXPECT_TRUE(wrapped->efforts().empty());
  EXPECT_FALSE(adapter.subscribe_thinking_effort_support());
  EXPECT_FALSE(adapter.handle_permission_confirmation("r", {}, {}));
  const auto retry = adapter.retry_config();
  EXPECT_EQ(retry.max_retries, 3u);
  EXPECT_EQ(retry.initial_retry_interval_ms, 1000u);
}

}  // namespace
}  // namespace nuvex::turn::machine
