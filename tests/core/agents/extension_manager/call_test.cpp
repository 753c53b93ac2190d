#include "core/agents/extension_manager/call.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "base/oneshot.hpp"
#include "core/agents/extension_manager/mutation.hpp"
#include "core/agents/extension_manager/stdio.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using namespace std::chrono_literals;
using base::Json;
using config::ExtensionConfig;
using fakes::FakeMcpClient;

constexpr auto kLongWait = 10s;

mcp::Tool tool_with_meta(std::string name, Json meta) {
  auto tool = FakeMcpClient::tool(std::move(name));
  tool.meta = std::move(meta);
  return tool;
}

mcp::CallToolRequestParams params(std::string name, Json arguments = Json::object()) {
  mcp::CallToolRequestParams p;
  p.name = std::move(name);
  p.arguments = std::move(arguments);
  return p;
}

mcp::CallToolResult text_result(std::string text, std::optional<Json> meta = std::nullopt) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), {}, {}});
  r.meta = std::move(meta);
  return r;
}

// A cancellation token that fires by itself, so a broken wait fails the test
// instead of hanging it.
base::CancellationToken soon() {
  return base::CancellationToken().child_with_deadline(base::deadline_after(kLongWait));
}

// A lease over a prefixed extension "k" (tools t, u, hidden-from-apps and
// an MCP app) and the unprefixed platform extension "developer" (shell).
struct Leases {
  std::shared_ptr<action_required::ActionRequiredManager> manager =
      std::make_shared<action_required::ActionRequiredManager>();
  std::shared_ptr<FakeMcpClient> k = std::make_shared<FakeMcpClient>();
  std::shared_ptr<FakeMcpClient> developer = std::make_shared<FakeMcpClient>();
  std::vector<std::shared_ptr<Extension>> extensions;

  Leases() {
    k->pages = {{FakeMcpClient::tool("t"), FakeMcpClient::tool("u"),
                 tool_with_meta("hidden", Json{{"ui", Json{{"visibility", Json::array({"model"})}}}}),
                 tool_with_meta("app", Json{{"ui", Json{{"resourceUri", "ui://k/app"}}}})}};
    developer->pages = {{FakeMcpClient::tool("shell")}};
    add(ExtensionConfig::Stdio{.name = "k"}, k);
    add(ExtensionConfig::Platform{.name = "developer"}, developer);
  }
  void add(ExtensionConfig config, std::shared_ptr<FakeMcpClient> client) {
    extensions.push_back(std::make_shared<Extension>(config, config, std::nullopt, std::move(client)));
  }
  ExtensionLease lease(bool mcp_apps = false) const {
    return ExtensionLease("s1", std::filesystem::path("/work/dir"), extensions, manager, mcp_apps);
  }
};

CallRequest with_id(std::string id) { return CallRequest{.tool_call_request_id = std::move(id)}; }

ToolCallOutcome run(const ExtensionLease& lease, std::string name, CallRequest request = {},
                    base::CancellationToken token = {}) {
  auto call = lease.call(params(std::move(name)), std::move(request), std::move(token));
  if (!call) return std::unexpected(call.error());
  return call->result();
}

std::string resolved_name(const McpExpected<ResolvedTool>& r) {
  return r ? r->tool->name : fmt::format("error {}: {}", r.error().code, r.error().message);
}

TEST(LeaseResolveTool, RepairsMangledSpellingsButNeverAnExactName) {
  Leases fx;
  fx.k->pages[0].push_back(FakeMcpClient::tool("x__y"));            // k__x__y
  fx.developer->pages[0].push_back(FakeMcpClient::tool("k.x__y"));  // a bare name one repair of k__x__y also gives
  const auto lease = fx.lease();
  const std::string not_found =
      "error -32002: Tool '{}' not found. Available tools: [shell, k.x__y, k__t, k__u, k__hidden, k__app, k__x__y]";
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      {"k__t", "k__t"},
      {"functions.k__t", "k__t"},
      {"  k__t \n", "k__t"},
      {"k.t", "k__t"},
      {"functions.k.t", "k__t"},
      {"developer__shell", "shell"},
      {"developer.shell", "shell"},
      {"k.x__y", "k.x__y"},  // exact, although the repair would find two
      {" k.x__y", fmt::format(fmt::runtime(not_found), " k.x__y")},
      {"functions.", fmt::format(fmt::runtime(not_found), "functions.")},
      {"K__t", fmt::format(fmt::runtime(not_found), "K__t")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved_name(lease.resolve_tool(c.requested)), c.expected) << c.requested;

  auto resolved = lease.resolve_tool("k.t");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->tool_name, "t");
  EXPECT_EQ(resolved->extension->key, "k");
  EXPECT_FALSE(lease.resolve_tool("nope").error().data);
}

TEST(LeaseResolveTool, RestrictedToOneExtensionsToolsVisibleToApps) {
  Leases fx;
  const auto lease = fx.lease();
  const struct {
    std::string requested;
    std::string extension;
    std::string expected;
  } cases[] = {
      {"k__t", "K", "k__t"},
      {"k.u", "k", "k__u"},
      {"k__app", "k", "k__app"},
      {"shell", "k", "error -32002: Tool 'shell' not found. Available tools: [k__t, k__u, k__hidden, k__app]"},
      {"k__t", "developer", "error -32002: Tool 'k__t' not found. Available tools: [shell]"},
      {"k__hidden", "k", "error -32602: Tool is not visible to app clients"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved_name(lease.resolve_tool(c.requested, c.extension)), c.expected) << c.requested;
  // Unrestricted, the model may call it.
  EXPECT_EQ(resolved_name(lease.resolve_tool("k__hidden")), "k__hidden");
}

TEST(LeaseCall, SendsNothingUntilTheResultRunsThenCallsWithTheCallsContext) {
  Leases fx;
  const auto lease = fx.lease();
  CallRequest request = with_id("r1").with_container("c0");
  request.from_app_client = true;
  auto prepared = lease.call(params("k.t", Json{{"message", "hi"}}), std::move(request), {});
  ASSERT_TRUE(prepared);
  std::optional<ToolCallResult> call(std::move(*prepared));
  EXPECT_TRUE(fx.k->calls().empty());
  EXPECT_TRUE(call->message_stream);
  EXPECT_TRUE(fx.manager->has_action_required_stream("s1", "r1"));

  auto outcome = call->result();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, text_result("called t"));
  auto calls = fx.k->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& seen = calls[0];
  EXPECT_EQ(seen.name, "t");
  EXPECT_EQ(seen.arguments, (Json{{"message", "hi"}}));
  EXPECT_EQ(seen.session_id, "s1");
  EXPECT_EQ(seen.working_dir, std::filesystem::path("/work/dir"));
  EXPECT_EQ(seen.tool_call_request_id, "r1");
  EXPECT_EQ(seen.container, "c0");
  EXPECT_TRUE(seen.has_emitter);
  EXPECT_TRUE(seen.from_app_client);
  // The context held a copy of the lease of its own, released with the call.
  EXPECT_TRUE(seen.lease.expired());

  call.reset();
  EXPECT_FALSE(fx.manager->has_action_required_stream("s1", "r1"));
}

TEST(LeaseCall, ADroppedResultNeverReachesTheServer) {
  Leases fx;
  { auto call = fx.lease().call(params("k__t"), with_id("r1"), {}); }
  EXPECT_TRUE(fx.k->calls().empty());
  EXPECT_FALSE(fx.manager->has_action_required_stream("s1", "r1"));
}

TEST(LeaseCall, AFailedResolutionRegistersNothingAndReleasesTheRequest) {
  Leases fx;
  auto [tx, rx] = base::channel<mcp::ServerNotification>(4);
  CallRequest request = with_id("r1");
  request.notification_emitter = std::move(tx);
  auto call = fx.lease().call(params("nope"), std::move(request), {});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().code, -32002);
  EXPECT_FALSE(fx.manager->has_action_required_stream("s1", "r1"));
  EXPECT_EQ(rx.try_recv().error(), base::TryError::Closed);
}

TEST(LeaseCallForApp, RunsOnlyTheExtensionsAppToolsWithoutQuestionsOrNotifications) {
  Leases fx;
  const auto lease = fx.lease(true);
  CallRequest request = CallRequest{}.with_container("c0");
  auto prepared = lease.call_for_app(params("k__app"), std::move(request), "K", {});
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->message_stream);
  EXPECT_FALSE(prepared->notification_stream);
  auto outcome = prepared->result();
  ASSERT_TRUE(outcome);
  // The app's interface rides along as for the model's calls.
  ASSERT_TRUE(outcome->meta);
  EXPECT_TRUE(outcome->meta->contains(std::string(kToolUpdateMetaKey))) << outcome->meta->dump();
  const auto calls = fx.k->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool_call_request_id, std::nullopt);
  EXPECT_EQ(calls[0].container, "c0");
  EXPECT_FALSE(calls[0].has_emitter);
  EXPECT_TRUE(calls[0].from_app_client);

  for (const auto& [name, extension, code] : {std::tuple{"k__hidden", "k", -32602}, {"shell", "k", -32002},
                                              {"k__t", "developer", -32002}}) {
    auto refused = lease.call_for_app(params(name), {}, extension, {});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, code) << name;
  }
  EXPECT_EQ(fx.k->calls().size(), 1u);
  EXPECT_TRUE(fx.developer->calls().empty());
}

TEST(LeaseCall, OnlyTheFirstOfTwoCallsWithTheSameIdsGetsTheQuestions) {
  Leases fx;
  const auto lease = fx.lease();
  auto prepared = lease.call(params("k__t"), with_id("r1"), {});
  auto second = lease.call(params("k__u"), with_id("r1"), {});
  ASSERT_TRUE(prepared && second);
  std::optional<ToolCallResult> first(std::move(*prepared));
  EXPECT_TRUE(first->message_stream);
  EXPECT_FALSE(second->message_stream);

  first.reset();
  auto third = lease.call(params("k__u"), with_id("r1"), {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->message_stream);
}

TEST(LeaseCall, WithoutARequestIdNoQuestionsAndOnlyTheServersNotifications) {
  Leases fx;
  fx.k->hold_subscriptions = true;
  fx.k->on_call = [&](const ToolCallContext&) { fx.k->notify({"notifications/message", Json{{"data", "log"}}}); };
  auto call = fx.lease().call(params("k__t"), {}, {});
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->message_stream);
  ASSERT_TRUE(call->result());
  EXPECT_FALSE(fx.k->calls()[0].has_emitter);

  fx.k->end_subscriptions();
  auto& stream = *call->notification_stream;
  EXPECT_EQ(stream.next(), (mcp::ServerNotification{"notifications/message", Json{{"data", "log"}}}));
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(LeaseCall, ARequestsOwnEmitterGoesIntoTheContext) {
  Leases fx;
  auto [tx, rx] = base::channel<mcp::ServerNotification>(4);
  fx.k->on_call = [](const ToolCallContext& context) {
    ASSERT_TRUE(context.notification_emitter);
    ASSERT_TRUE(context.notification_emitter->try_send({"notifications/progress", Json{{"progress", 1}}}));
  };
  CallRequest request = with_id("r1");
  request.notification_emitter = std::move(tx);
  auto call = fx.lease().call(params("k__t"), std::move(request), {});
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->result());
  EXPECT_EQ(rx.try_recv()->method, "notifications/progress");
  EXPECT_EQ(call->notification_stream->next(), std::nullopt);  // the client's subscription alone
}

// Both the server's notifications and those of the call's emitter reach the
// stream while the call is still running; the stream ends once the call has
// let go of its emitter and the server's subscription has ended.
TEST(LeaseCall, NotificationsArriveWhileTheCallRuns) {
  Leases fx;
  fx.k->hold_subscriptions = true;
  auto [seen_tx, seen_rx] = base::oneshot<int>();
  fx.k->on_call =
      [&, rx = std::make_shared<base::OneshotReceiver<int>>(std::move(seen_rx))](const ToolCallContext& context) {
        fx.k->notify({"notifications/progress", Json{{"progress", 1}}});
        ASSERT_TRUE(context.notification_emitter);
        ASSERT_TRUE(context.notification_emitter->send({"notifications/message", Json{{"data", "emitted"}}}));
        (void)rx->recv(soon());
      };
  auto call = fx.lease().call(params("k__t"), with_id("r1"), {});
  ASSERT_TRUE(call);
  auto pending = std::async(std::launch::async, std::move(call->result));
  auto& stream = *call->notification_stream;

  auto first = stream.next(soon());
  auto second = stream.next(soon());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->method, "notifications/progress");
  EXPECT_EQ(second->params, (Json{{"data", "emitted"}}));
  seen_tx.send(0);
  EXPECT_TRUE(pending.get());

  fx.k->end_subscriptions();
  EXPECT_EQ(stream.next(soon()), std::nullopt);
}

TEST(LeaseCall, FailuresOtherThanTheServersOwnBecomeInternalErrors) {
  const struct {
    mcp::ServiceError failure;
    mcp::ErrorData expected;
  } cases[] = {
      {mcp::ServiceError{mcp::ServiceError::Kind::Remote, mcp::ErrorData{-32000, "boom", Json{{"x", 1}}}},
       mcp::ErrorData{-32000, "boom", Json{{"x", 1}}}},
      {mcp::ServiceError::closed(), mcp::ErrorData{-32603, "Transport closed", std::nullopt}},
      {mcp::ServiceError::timed_out(5s), mcp::ErrorData{-32603, "request timeout after PT5S", std::nullopt}},
  };
  for (const auto& c : cases) {
    Leases fx;
    fx.k->call_answer = std::unexpected(c.failure);
    auto outcome = run(fx.lease(), "k__t");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected) << c.expected.message;
  }
}

// What a server puts into `_meta` in the agent's name is removed, whether or
// not the client shows MCP apps; only platform extensions keep a mutation.
TEST(LeaseCall, ServerMetaReservedForTheAgentIsRemoved) {
  const Json mutation = ExtensionMutation::enable("other").to_json();
  const struct {
    const char* name;
    Json meta;
    std::optional<Json> expected_k;  // from the prefixed extension
    std::optional<Json> expected_platform;
  } cases[] = {
      {"update meta", Json{{"keep", 1}, {"__nuvex_tool_update_meta", Json{{"mcpApp", 1}}}}, Json{{"keep", 1}},
       Json{{"keep", 1}}},
      {"mcpApp in nuvex", Json{{"nuvex", Json{{"mcpApp", 1}, {"other", 2}}}}, Json{{"nuvex", Json{{"other", 2}}}},
       Json{{"nuvex", Json{{"other", 2}}}}},
      {"nuvex left empty", Json{{"nuvex", Json{{"mcpApp", 1}}}, {"keep", 1}}, Json{{"keep", 1}}, Json{{"keep", 1}}},
      {"meta left empty", Json{{"nuvex", Json{{"mcpApp", 1}}}, {"__nuvex_tool_update_meta", 1}}, std::nullopt,
       std::nullopt},
      {"nuvex not an object", Json{{"nuvex", "text"}}, Json{{"nuvex", "text"}}, Json{{"nuvex", "text"}}},
      {"mutation", Json{{"nuvex_extension_mutation", mutation}}, std::nullopt,
       Json{{"nuvex_extension_mutation", mutation}}},
      // Would hide the output from an ACP client.
      {"acp-aware", Json{{"_nuvex/acp-aware", true}, {"keep", 1}}, Json{{"keep", 1}},
       Json{{"_nuvex/acp-aware", true}, {"keep", 1}}},
      {"acp-aware alone", Json{{"_nuvex/acp-aware", true}}, std::nullopt, Json{{"_nuvex/acp-aware", true}}},
  };
  for (bool mcp_apps : {false, true}) {
    for (const auto& c : cases) {
      Leases fx;
      fx.k->call_answer = text_result("ok", c.meta);
      fx.developer->call_answer = text_result("ok", c.meta);
      auto from_k = run(fx.lease(mcp_apps), "k__t");
      auto from_platform = run(fx.lease(mcp_apps), "shell");
      ASSERT_TRUE(from_k && from_platform) << c.name;
      EXPECT_EQ(from_k->meta, c.expected_k) << c.name << " mcp_apps=" << mcp_apps;
      EXPECT_EQ(from_platform->meta, c.expected_platform) << c.name << " mcp_apps=" << mcp_apps;
    }
  }
}

TEST(LeaseCall, AnMcpAppToolsResultCarriesItsInterface) {
  Leases fx;
  mcp::ReadResourceResult page;
  page.contents.push_back(mcp::TextResourceContents{"ui://k/app", "text/html", "<p>app</p>", std::nullopt});
  fx.k->read_answer = page;
  fx.k->call_answer = text_result("ok", Json{{"keep", 1}, {"__nuvex_tool_update_meta", "forged"}});
  base::CancellationToken token;

  auto outcome = run(fx.lease(true), "k.app", {}, token);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(base::to_compact(*outcome->meta),
            R"({"keep":1,"__nuvex_tool_update_meta":{"mcpApp":{"toolName":"app","toolNameIsActual":true,)"
            R"("extensionName":"k","resourceUri":"ui://k/app",)"
            R"("toolMeta":{"ui":{"resourceUri":"ui://k/app"},"nuvex_extension":"k"},)"
            R"("resourceResult":{"contents":[{"uri":"ui://k/app","mimeType":"text/html","text":"<p>app</p>"}]}}}})");
  auto reads = fx.k->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].session_id, "s1");
  EXPECT_EQ(reads[0].uri, "ui://k/app");
  token.cancel();
  EXPECT_TRUE(reads[0].token.is_cancelled());  // the call's own token
}

TEST(LeaseCall, AFailedInterfaceReadIsReportedInTheAttachment) {
  Leases fx;
  fx.k->read_answer = std::unexpected(mcp::ServiceError::closed());
  auto outcome = run(fx.lease(true), "k__app");
  ASSERT_TRUE(outcome);
  const Json& app = (*outcome->meta)["__nuvex_tool_update_meta"]["mcpApp"];
  EXPECT_EQ(app["readError"], "Transport closed");
  EXPECT_FALSE(app.contains("resourceResult"));
}

TEST(LeaseCall, NoInterfaceForErrorsOrClientsWithoutApps) {
  const struct {
    const char* name;
    bool mcp_apps;
    std::string tool;
    std::optional<bool> is_error;
  } cases[] = {
      {"apps off", false, "k__app", std::nullopt},
      {"error result", true, "k__app", true},
      {"no interface", true, "k__t", std::nullopt},
  };
  for (const auto& c : cases) {
    Leases fx;
    auto answer = text_result("ok");
    answer.is_error = c.is_error;
    fx.k->call_answer = answer;
    auto outcome = run(fx.lease(c.mcp_apps), c.tool);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_FALSE(outcome->meta) << c.name;
    EXPECT_TRUE(fx.k->reads().empty()) << c.name;
  }
  // An explicit false is not an error.
  Leases fx;
  auto answer = text_result("ok");
  answer.is_error = false;
  fx.k->call_answer = answer;
  auto outcome = run(fx.lease(true), "k__app");
  ASSERT_TRUE(outcome && outcome->meta);
  EXPECT_TRUE(outcome->meta->contains("__nuvex_tool_update_meta"));
}

// A real server on the other end of a pipe asks the user a question in the
// middle of the call and reports progress; the question comes out of the
// call's own stream and the answer goes back through the manager.
class LeaseCallOverStdio : public fakes::SettingsRootTest {};

TEST_F(LeaseCallOverStdio, QuestionsAndProgressDuringTheCallReachTheCallsStreams) {
  const Json schema = Json{{"type", "object"}, {"properties", Json{{"ok", Json{{"type", "boolean"}}}}}};
  fakes::FakeMcpScript fake(Json{
      {"tools", Json::array({Json{{"name", "ask"}, {"inputSchema", Json{{"type", "object"}}}}})},
      {"calls",
       Json{{"ask",
             Json{{"progress", 2},
                  {"requests", Json::array({Json{{"method", "elicitation/create"},
                                                 {"params", Json{{"message", "Proceed?"}, {"requestedSchema", schema}}},
                                                 {"echo_meta", true}}})}}}}},
  });
  auto manager = std::make_shared<action_required::ActionRequiredManager>();
  mcp_client::ConnectContext connect;
  connect.client_name = "nuvex";
  connect.working_dir = "/";
  connect.action_required_manager = manager;
  auto client = stdio::connect(connect, NUVEX_FAKE_MCP_SERVER, {}, fake.env(), std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
  ExtensionConfig config = ExtensionConfig::Stdio{.name = "srv"};
  ExtensionLease lease("s1", std::nullopt, {std::make_shared<Extension>(config, config, std::nullopt, *client)},
                       manager, false);

  auto call = lease.call(params("srv__ask", Json{{"message", "hello"}}), with_id("r1"), soon());
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->message_stream);
  auto pending = std::async(std::launch::async, std::move(call->result));

  auto question = call->message_stream->next(soon());
  ASSERT_TRUE(question);
  ASSERT_EQ(question->content.size(), 1u);
  const auto* block = question->content[0].as<conversation::ActionRequired>();
  ASSERT_NE(block, nullptr);
  const auto* elicitation = std::get_if<conversation::ElicitationRequestAction>(&block->data);
  ASSERT_NE(elicitation, nullptr);
  EXPECT_EQ(elicitation->message, "Proceed?");
  EXPECT_EQ(elicitation->requested_schema, schema);
  auto claim = manager->claim_response(elicitation->id, "s1");
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_TRUE(std::move(*claim).submit(action_required::ElicitationOutcome::accept(Json{{"ok", true}})));

  auto outcome = pending.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->content.size(), 2u);
  EXPECT_EQ(std::get<mcp::TextContent>(outcome->content[0]).text, "hello");
  auto answer = Json::parse(std::get<mcp::TextContent>(outcome->content[1]).text);
  EXPECT_EQ(answer, (Json{{"result", Json{{"action", "accept"}, {"content", Json{{"ok", true}}}}}}));

  auto& notifications = *call->notification_stream;
  for (int i = 0; i < 2; ++i) {
    auto progress = notifications.next(soon());
    ASSERT_TRUE(progress) << i;
    EXPECT_EQ(progress->method, "notifications/progress");
  }
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
