#include "acp/tool_calls/enrichment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/agent_fixture.hpp"
#include "core/tool_call_labels/tool_call_labels.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::acp::tool_calls {
namespace {

using base::Json;
using conversation::Message;
using conversation::ToolChainSummary;
using conversation::ToolRequest;

ToolRequest request(std::string id, std::string name, Json arguments) {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return ToolRequest{std::move(id), call, std::nullopt, std::nullopt};
}

fakes::ScriptedProvider::Reply text_reply(std::string text) {
  return std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk{Message::assistant().with_text(text), std::nullopt}};
}

TEST(EnrichmentUpdates, TitleAndChainSummaryUpdatesCarryOnlyTheirLabel) {
  EXPECT_EQ(base::to_json_value(build_title_update("c1", "reading project configuration")),
            (Json{{"toolCallId", "c1"}, {"title", "reading project configuration"}}));
  const ToolChainSummary summary{"refactored config loading", 3};
  EXPECT_EQ(
      tool_chain_summary(summary),
      (std::pair<std::string, Json>{"toolChainSummary", Json{{"summary", "refactored config loading"}, {"count", 3}}}));
  EXPECT_EQ(
      base::to_json_value(build_chain_summary_update("a1", summary)),
      (Json{{"toolCallId", "a1"},
            {"_meta", {{"nuvex", {{"toolChainSummary", {{"summary", "refactored config loading"}, {"count", 3}}}}}}}}));
}

class EnrichmentTaskTest : public agents::testing_support::AgentTest {
 protected:
  void SetUp() override {
    catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();
    session_ = new_session();
    provider_->policy = fakes::ScriptedProvider::fast_policy(0);
    ASSERT_TRUE(agent_->update_provider(provider_, provider_types::ModelConfig("label-model"), session_.id));
  }
  void TearDown() override { (void)client_->finish(); }

  void store(const std::vector<ToolRequest>& requests) {
    Message m = Message::assistant();
    for (const auto& r : requests) m = std::move(m).with_tool_request(r.id, r.tool_call);
    ASSERT_TRUE(sessions->add_message(session_.id, m, {}));
  }
  std::optional<ToolRequest> stored_request(std::string_view id) {
    auto s = sessions->get_session(session_.id, true, {});
    if (!s || !s->conversation) return std::nullopt;
    for (const auto& m : s->conversation->messages())
      for (const auto& b : m.content)
        if (const auto* r = b.as<ToolRequest>(); r && r->id == id) return *r;
    return std::nullopt;
  }
  std::vector<Json> updates(std::size_t at_least) {
    client_->script().wait_for_notifications(at_least, std::chrono::seconds(10));
    std::vector<Json> out;
    for (const auto& n : client_->script().notifications()) out.push_back(n.params);
    return out;
  }
  ToolCallNotifier notifier() const { return {connection_, std::make_shared<const std::string>(session_.id)}; }

  std::shared_ptr<agents::Agent> agent_ = agents::Agent::with_config(agent_config());
  std::shared_ptr<fakes::ScriptedProvider> provider_ = std::make_shared<fakes::ScriptedProvider>();
  session::Session session_;
  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  acp_sdk::ClientConnection connection_;
};

TEST_F(EnrichmentTaskTest, ATitleIsStoredAndSentAndLongArgumentsAreCut) {
  const Json arguments{{"command", std::string(1000, 'x')}};
  const auto r = request("call_1", "developer__shell", arguments);
  store({r});
  provider_->replies = {text_reply("running a long command")};
  spawn_tool_title_enrichment(agent_, notifier(), sessions, session_.id, r);

  auto sent = updates(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      (Json{{"sessionId", session_.id},
            {"update",
             {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call_1"}, {"title", "running a long command"}}}}));
  EXPECT_EQ(stored_request("call_1")->generated_title(), "running a long command");
  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, tool_call_labels::TOOL_TITLE_INSTRUCTION);
  EXPECT_EQ(calls[0].messages.at(0).as_concat_text(),
            "Tool: developer__shell\nArguments: " + base::to_compact(arguments).substr(0, 297) + "...\u2026");
}

TEST_F(EnrichmentTaskTest, ATitleThatCouldNotBeStoredIsStillSent) {
  provider_->replies = {text_reply("checking status")};
  spawn_tool_title_enrichment(agent_, notifier(), sessions, session_.id,
                              request("not_stored", "status", Json::object()));
  auto sent = updates(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["update"]["title"], "checking status");
}

TEST_F(EnrichmentTaskTest, AChainSummaryGoesToTheAnchorAndCountsEveryCall) {
  auto broken = request("c2", "bad", Json::object());
  broken.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt});
  const std::vector<ToolRequest> chain{request("c1", "developer__shell", Json{{"command", "ls"}}), broken,
                                       request("c3", "developer__write", Json{{"path", "a"}})};
  store(chain);
  provider_->replies = {text_reply("listed and wrote files")};
  spawn_chain_summary(chain, agent_, sessions, std::make_shared<const std::string>(session_.id), connection_);

  auto sent = updates(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["update"],
      (Json{{"sessionUpdate", "tool_call_update"},
            {"toolCallId", "c1"},
            {"_meta", {{"nuvex", {{"toolChainSummary", {{"summary", "listed and wrote files"}, {"count", 3}}}}}}}}));
  EXPECT_EQ(stored_request("c1")->generated_chain_summary(), (ToolChainSummary{"listed and wrote files", 3}));
  EXPECT_EQ(provider_->calls().at(0).system, tool_call_labels::TOOL_CHAIN_INSTRUCTION);
}

TEST_F(EnrichmentTaskTest, NoModelCallForAProviderWithItsOwnContextOrAChainOfOneReadableCall) {
  provider_->own_context = true;
  provider_->replies = {text_reply("never asked")};
  spawn_tool_title_enrichment(agent_, notifier(), sessions, session_.id, request("t1", "status", Json::object()));
  auto broken = request("c2", "bad", Json::object());
  broken.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt});
  spawn_chain_summary({request("c1", "status", Json::object()), broken}, agent_, sessions,
                      std::make_shared<const std::string>(session_.id), connection_);
  EXPECT_FALSE(client_->script().wait_for_notifications(1, std::chrono::milliseconds(300)));
  EXPECT_TRUE(provider_->calls().empty());
}

}  // namespace
}  // namespace nuvex::acp::tool_calls
