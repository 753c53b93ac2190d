#include "core/agents/mcp_client/mcp_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/agents/extension_manager/stdio.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::agents::mcp_client {
namespace {

using base::Json;
using fakes::FakeMcpScript;
using namespace std::chrono_literals;

constexpr const char* kFake = NUVEX_FAKE_MCP_SERVER;

struct Connected {
  FakeMcpScript fake;
  std::shared_ptr<action_required::ActionRequiredManager> manager =
      std::make_shared<action_required::ActionRequiredManager>();
  std::shared_ptr<McpClient> client;

  explicit Connected(const Json& script, std::chrono::seconds timeout = 300s,
                     std::optional<std::string> version = std::nullopt)
      : fake(script) {
    ConnectContext c;
    c.client_name = "nuvex";
    c.working_dir = "/";
    c.timeout = timeout;
    c.capabilities.protocol_version = std::move(version);
    c.action_required_manager = manager;
    auto connected = extension_manager::stdio::connect(c, kFake, {}, fake.env(), std::nullopt);
    if (!connected) throw std::runtime_error(connected.error().display());
    client = std::move(*connected);
  }

  // The fake got it: waits for the message to be recorded.
  std::optional<Json> wait_for(std::string_view method) {
    std::optional<Json> found;
    fakes::eventually([&] { return (found = fake.first(method)).has_value(); });
    return found;
  }
};

// Connecting reads the settings (the search path, the provider registry).
class McpClientTest : public fakes::SettingsRootTest {};

ToolCallContext call_context(std::string session = "s1", std::optional<std::string> request = "call-1") {
  ToolCallContext c{std::move(session)};
  c.working_dir = "/work";
  c.tool_call_request_id = std::move(request);
  return c;
}

std::string text_of(const mcp::CallToolResult& r, std::size_t i = 0) {
  return std::get<mcp::TextContent>(r.content.at(i)).text;
}

TEST_F(McpClientTest, ClassicHandshakeSendsTheClientsIdentity) {
  Connected c(Json{
      {"server", Json{{"instructions", "Use me well"}, {"serverInfo", Json{{"name", "fake"}, {"version", "0.1"}}}}}});
  auto init = c.fake.first("initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["params"]["capabilities"].dump(), R"({"extensions":{},"roots":{},"elicitation":{}})");
  EXPECT_EQ((*init)["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ((*init)["params"]["clientInfo"]["name"], "nuvex");
  ASSERT_TRUE(c.wait_for("notifications/initialized"));
  // The probe came first and was refused.
  EXPECT_EQ(c.fake.received().front()["method"], "server/discover");
  EXPECT_EQ(c.client->get_instructions("any", "/any"), "Use me well");
  EXPECT_EQ(c.client->get_info()->protocol_version, "2025-11-25");
}

TEST_F(McpClientTest, ConfiguredClassicVersionSkipsTheProbe) {
  Connected c(Json::object(), 300s, "2025-11-25");
  EXPECT_EQ(c.fake.received().front()["method"], "initialize");
}

TEST_F(McpClientTest, RequestsCarryTheSessionContext) {
  Connected c(Json::object());
  auto listed = c.client->list_tools("s1", std::nullopt, {});
  ASSERT_TRUE(listed) << listed.error().display();
  auto forged = call_context();
  auto called = c.client->call_tool(forged, "echo", Json{{"message", "hi"}}, {});
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(text_of(*called), "hi");

  auto list = c.fake.first("tools/list");
  EXPECT_EQ((*list)["params"]["_meta"].dump(), R"({"agent-session-id":"s1"})");
  auto call = c.fake.first("tools/call");
  const Json& meta = (*call)["params"]["_meta"];
  EXPECT_EQ(meta["agent-session-id"], "s1");
  EXPECT_EQ(meta["agent-working-dir"], "/work");
  EXPECT_EQ(meta["agent-tool-call-request-id"], "call-1");
  EXPECT_EQ(meta["progressToken"], (*call)["id"]);
}

TEST_F(McpClientTest, AHugeTimeOutMeansNoLimit) {
  Connected c(Json::object(), std::chrono::seconds::max());
  auto called = c.client->call_tool(call_context(), "echo", Json{{"message", "patient"}}, {});
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(text_of(*called), "patient");
}

TEST_F(McpClientTest, PromptArgumentsAreSentOnlyAsAnObject) {
  Connected c(Json::parse(R"({"answers": {"prompts/get": {"result": {"messages": []}}}})"));
  for (const Json& args : {Json(), Json::array({1}), Json("text"), Json{{"topic", "cats"}}})
    ASSERT_TRUE(c.client->get_prompt("s1", "greet", args, {})) << args.dump();
  std::vector<std::string> sent;
  for (auto& m : c.fake.received())
    if (m.value("method", "") == "prompts/get") {
      Json params = m["params"];
      params.erase("_meta");
      sent.push_back(params.dump());
    }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"name":"greet"})", R"({"name":"greet"})", R"({"name":"greet"})",
                                            R"({"name":"greet","arguments":{"topic":"cats"}})"}));
}

TEST_F(McpClientTest, OneClientServesOneSession) {
  Connected c(Json::object());
  ASSERT_TRUE(c.client->list_tools("s1", std::nullopt, {}));
  auto other = c.client->list_tools("s2", std::nullopt, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "MCP client is bound to session s1, not s2");
  // Refused before sending: the fake saw one listing only.
  int listings = 0;
  for (auto& m : c.fake.received()) listings += m.value("method", "") == "tools/list";
  EXPECT_EQ(listings, 1);
  EXPECT_TRUE(c.client->list_tools("", std::nullopt, {}));
}

TEST_F(McpClientTest, RequestErrorTexts) {
  Connected c(Json::parse(R"({
    "answers": {"tools/list": {"result": {"contents": []}}},
    "calls": {"fails": {"error": {"code": -32000, "message": "boom", "data": {"why": "x"}}},
              "dies": {"exit": 1}}})"));
  EXPECT_EQ(c.client->list_tools("s", std::nullopt, {}).error().display(), "Unexpected response type");
  EXPECT_EQ(c.client->call_tool(call_context("s"), "fails", std::nullopt, {}).error().display(),
            R"(Mcp error: -32000: boom({"why":"x"}))");
  EXPECT_EQ(c.client->call_tool(call_context("s"), "dies", std::nullopt, {}).error().display(), "Transport closed");
  EXPECT_EQ(c.client->list_tools("s", std::nullopt, {}).error().display(), "Transport closed");
}

TEST_F(McpClientTest, TimeOutAndCancellationTellTheServer) {
  Connected c(Json::parse(R"({"calls": {"slow": {"delay_ms": 60000}}})"), 1s);
  auto timed_out = c.client->call_tool(call_context(), "slow", std::nullopt, {});
  EXPECT_EQ(timed_out.error().display(), "request timeout after PT1S");

  base::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto cancelled = c.client->call_tool(call_context("s1", "call-2"), "slow", std::nullopt, token);
  canceller.join();
  EXPECT_EQ(cancelled.error().display(), "task cancelled for reason <unknown>");

  std::vector<std::string> reasons;
  fakes::eventually([&] {
    reasons.clear();
    for (auto& m : c.fake.received())
      if (m.value("method", "") == "notifications/cancelled") reasons.push_back(m["params"]["reason"]);
    return reasons.size() == 2;
  });
  EXPECT_EQ(reasons, (std::vector<std::string>{"timed out", "operation cancelled"}));
}

TEST_F(McpClientTest, ServerRequestsAreAnswered) {
  Connected c(Json::parse(R"({"calls": {"ask": {"requests": [
      {"method": "roots/list"}, {"method": "sampling/createMessage", "params": {}}, {"method": "ping"}]}}})"));
  auto result = c.client->call_tool(call_context(), "ask", std::nullopt, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(Json::parse(text_of(*result, 1)).dump(),
            R"({"result":{"roots":[{"uri":"file:///","name":"working_directory"}]}})");
  EXPECT_EQ(Json::parse(text_of(*result, 2)).dump(), R"({"error":{"code":-32601,"message":"sampling/createMessage"}})");
  EXPECT_EQ(Json::parse(text_of(*result, 3)).dump(), R"({"result":{}})");
}

TEST_F(McpClientTest, ElicitationReachesTheCallsStreamEvenWithSeveralCallsRunning) {
  Connected c(Json::parse(R"({"calls": {
      "ask": {"requests": [{"method": "elicitation/create", "echo_meta": true,
                            "params": {"message": "Your name?", "requestedSchema": {"type": "object"}}}]},
      "wait": {"delay_ms": 3000}}})"));
  auto stream = c.manager->register_action_required_stream("s1", "call-ask");
  // Another call of the session runs meanwhile; the echoed id tells them apart.
  std::thread other([&] { (void)c.client->call_tool(call_context("s1", "call-wait"), "wait", std::nullopt, {}); });
  std::thread user([&] {
    auto message = stream.receiver.recv();
    ASSERT_TRUE(message);
    const auto& action = message->content.at(0).as<conversation::ActionRequired>()->data;
    const auto& request = std::get<conversation::ElicitationRequestAction>(action);
    EXPECT_EQ(request.message, "Your name?");
    ASSERT_TRUE(
        std::move(*c.manager->claim_response(request.id, "s1")).submit(action_required::ElicitationOutcome::decline()));
  });
  auto result = c.client->call_tool(call_context("s1", "call-ask"), "ask", std::nullopt, {});
  user.join();
  other.join();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(Json::parse(text_of(*result, 1)).dump(), R"({"result":{"action":"decline"}})");
}

TEST_F(McpClientTest, AQuestionOfADroppedClientStopsWaiting) {
  Connected c(Json::parse(R"({"calls": {"ask": {"requests": [{"method": "elicitation/create", "echo_meta": true,
                            "params": {"message": "Still there?", "requestedSchema": {"type": "object"}}}]}}})"));
  auto stream = c.manager->register_action_required_stream("s1", "call-ask");
  base::CancellationToken token;
  std::thread call([&] { (void)c.client->call_tool(call_context("s1", "call-ask"), "ask", std::nullopt, token); });
  auto message = stream.receiver.recv({}, base::deadline_after(10s));
  ASSERT_TRUE(message);
  const auto id =
      std::get<conversation::ElicitationRequestAction>(message->content.at(0).as<conversation::ActionRequired>()->data)
          .id;
  token.cancel();
  call.join();
  c.client.reset();
  EXPECT_TRUE(fakes::eventually([&] { return !c.manager->pending_request(id); }));
}

TEST_F(McpClientTest, SubscribersSeeProgressAndLogs) {
  Connected c(Json::parse(R"({"calls": {"work": {"progress": 3, "log": 1}}})"));
  auto rx = c.client->subscribe();
  ASSERT_TRUE(c.client->call_tool(call_context(), "work", std::nullopt, {}));
  std::vector<std::string> methods;
  while (auto n = rx.recv({}, base::deadline_after(5s))) {
    methods.push_back(n->method);
    if (methods.size() == 4) break;
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"notifications/progress", "notifications/progress",
                                               "notifications/progress", "notifications/message"}));
}

TEST_F(McpClientTest, ModernServerGetsNoInitializeAndCarriesTheVersionKeys) {
  Connected c(Json::parse(R"({"mode": "modern", "calls": {"multi": {"input_rounds": 2}}})"));
  EXPECT_FALSE(c.fake.first("initialize"));
  EXPECT_EQ(c.client->get_info()->protocol_version, "2026-07-28");
  auto result = c.client->call_tool(call_context(), "multi", std::nullopt, {});
  ASSERT_TRUE(result) << result.error().display();
  int calls = 0;
  for (auto& m : c.fake.received()) {
    if (m.value("method", "") != "tools/call") continue;
    ++calls;
    const Json& meta = m["params"]["_meta"];
    EXPECT_EQ(meta["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    EXPECT_EQ(meta["agent-session-id"], "s1");
    if (calls > 1) {
      EXPECT_TRUE(m["params"].contains("inputResponses"));
    }
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(McpClientTest, ModernRoundsAreBounded) {
  Connected c(Json::parse(R"({"mode": "modern", "calls": {"endless": {"input_rounds": 50}}})"));
  auto result = c.client->call_tool(call_context(), "endless", std::nullopt, {});
  EXPECT_EQ(result.error().display(), "input_required did not complete within 10 MRTR rounds");
}

}  // namespace
}  // namespace nuvex::agents::mcp_client
