#include "core/agents/mcp_client/nuvex_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/scoped_env.hpp"

namespace nuvex::agents::mcp_client {
namespace {

using testing::ScopedEnv;

using base::Json;

struct Handler {
  std::shared_ptr<NotificationSubscribers> subscribers = std::make_shared<NotificationSubscribers>();
  std::shared_ptr<action_required::ActionRequiredManager> manager =
      std::make_shared<action_required::ActionRequiredManager>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  NuvexClient client;

  explicit Handler(NuvexMcpClientCapabilities caps = {})
      : client(subscribers, "nuvex", std::move(caps), "/work/dir", manager, generation) {}
};

TEST(NuvexClientIdentity, AnnouncesRootsAndElicitationAndTheDefaultVersion) {
  ScopedEnv env("NUVEX_MCP_CLIENT_VERSION", nullptr);
  Handler h;
  auto id = h.client.identity();
  EXPECT_EQ(id.protocol_version, "2025-11-25");
  EXPECT_EQ(id.capabilities.dump(), R"({"extensions":{},"roots":{},"elicitation":{}})");
  EXPECT_EQ(id.client_info.dump(), R"({"name":"nuvex","version":"1.54.0"})");
}

TEST(NuvexClientIdentity, HostIdentityAndUiFlag) {
  ScopedEnv env("NUVEX_MCP_CLIENT_VERSION", "9.9.9");
  NuvexMcpClientCapabilities ui;
  ui.mcp_ui = true;
  EXPECT_EQ(Handler(ui).client.identity().capabilities["extensions"].dump(),
            R"({"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}})");
  EXPECT_EQ(Handler(ui).client.identity().client_info["version"], "9.9.9");

  // A host that declares an empty map wins over the flag.
  NuvexMcpClientCapabilities host = ui;
  host.host_info = NuvexMcpHostInfo{"Editor", "2.0", {}, true};
  auto id = Handler(host).client.identity();
  EXPECT_EQ(id.capabilities["extensions"].dump(), "{}");
  EXPECT_EQ(id.client_info.dump(), R"({"name":"Editor","version":"2.0"})");
}

TEST(NuvexClientRequests, PingRootsSamplingAndUnknownMethods) {
  Handler h;
  EXPECT_EQ(h.client.on_request("ping", Json())->dump(), "{}");
  EXPECT_EQ((*h.client.on_request("roots/list", Json()))["roots"][0]["uri"], "file:///work/dir");
  for (const char* method : {"sampling/createMessage", "custom/thing"}) {
    auto refused = h.client.on_request(method, Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, -32601);
    EXPECT_EQ(refused.error().message, method);
    EXPECT_FALSE(refused.error().data);
  }
}

TEST(NuvexClientSession, KeepsTheFirstIdAndRefusesAnother) {
  Handler h;
  EXPECT_TRUE(h.client.set_session_id(""));
  EXPECT_EQ(h.client.session_id(), std::nullopt);
  EXPECT_TRUE(h.client.set_session_id("a"));
  EXPECT_TRUE(h.client.set_session_id("a"));
  auto refused = h.client.set_session_id("b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MCP client is bound to session a, not b");
  EXPECT_EQ(h.client.session_id(), "a");
}

TEST(NuvexClientToolCalls, ResolvesTheOneActiveCallAnEchoOrRefuses) {
  Handler h;
  auto none = h.client.resolve_tool_call_request_id("s", Json::object());
  EXPECT_EQ(none.error().message, "Could not resolve tool call request id for elicitation request");
  {
    auto one = h.client.register_active_tool_call("s", "call-1");
    EXPECT_EQ(h.client.resolve_tool_call_request_id("s", Json::object()), "call-1");
    auto two = h.client.register_active_tool_call("s", "call-2");
    EXPECT_EQ(h.client.resolve_tool_call_request_id("s", Json::object()).error().message,
              "Cannot correlate elicitation request: multiple tool calls are active and the server did not echo the "
              "tool call request id");
    EXPECT_EQ(h.client.resolve_tool_call_request_id("s", Json{{"AGENT-TOOL-CALL-REQUEST-ID", "call-2"}}), "call-2");
  }
  // The same id twice needs two releases.
  auto a = std::make_optional(h.client.register_active_tool_call("s", "dup"));
  auto b = std::make_optional(h.client.register_active_tool_call("s", "dup"));
  a.reset();
  EXPECT_EQ(h.client.resolve_tool_call_request_id("s", Json::object()), "dup");
  b.reset();
  EXPECT_FALSE(h.client.resolve_tool_call_request_id("s", Json::object()));
}

TEST(NuvexClientElicitation, ReachesTheCallsStreamAndCarriesTheAnswerBack) {
  Handler h;
  ASSERT_TRUE(h.client.set_session_id("s"));
  auto stream = h.manager->register_action_required_stream("s", "call-1");
  auto guard = h.client.register_active_tool_call("s", "call-1");

  std::thread user([&] {
    auto message = stream.receiver.recv();
    ASSERT_TRUE(message);
    const auto& action = message->content.at(0).as<conversation::ActionRequired>()->data;
    const auto& request = std::get<conversation::ElicitationRequestAction>(action);
    EXPECT_EQ(request.message, "Pick one");
    EXPECT_EQ(request.requested_schema["type"], "object");
    auto claim = h.manager->claim_response(request.id, "s");
    ASSERT_TRUE(claim);
    ASSERT_TRUE(std::move(*claim).submit(action_required::ElicitationOutcome::accept(Json{{"choice", "b"}})));
  });
  auto answer = h.client.on_request("elicitation/create",
                                    Json{{"message", "Pick one"}, {"requestedSchema", Json{{"type", "object"}}}});
  user.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"action":"accept","content":{"choice":"b"}})");
}

TEST(NuvexClientElicitation, FailuresAreInternalErrors) {
  Handler h;
  auto no_session = h.client.on_request("elicitation/create", Json{{"message", "m"}});
  EXPECT_EQ(no_session.error().code, -32603);
  EXPECT_EQ(no_session.error().message, "Could not resolve session id for elicitation request");

  // A session id in `_meta` that is not text counts as absent.
  ASSERT_TRUE(h.client.set_session_id("s"));
  auto guard = h.client.register_active_tool_call("s", "call-9");
  auto no_stream =
      h.client.on_request("elicitation/create", Json{{"message", "m"}, {"_meta", Json{{"agent-session-id", 3}}}});
  EXPECT_EQ(no_stream.error().message,
            "Elicitation request timed out or failed: Tool call request not found for elicitation: call-9");
}

TEST(NuvexClientNotifications, ProgressAndLogsReachSubscribersListChangesCount) {
  Handler h;
  auto [tx, rx] = base::channel<mcp::ServerNotification>(16);
  h.subscribers->senders.push_back(tx);
  h.client.on_notification("notifications/progress", Json{{"progress", 1}});
  h.client.on_notification("notifications/message", Json{{"level", "info"}});
  h.client.on_notification("notifications/resources/list_changed", Json());
  h.client.on_notification("notifications/tools/list_changed", Json());
  h.client.on_notification("notifications/tools/list_changed", Json());
  EXPECT_EQ(rx.try_recv()->method, "notifications/progress");
  EXPECT_EQ(rx.try_recv()->method, "notifications/message");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(h.generation->load(), 2u);
}

}  // namespace
}  // namespace nuvex::agents::mcp_client
