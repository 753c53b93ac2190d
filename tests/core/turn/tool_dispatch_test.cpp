// One approved tool call through the agent: policy hooks, the final-output
// tool, an extension through the lease, and the hooks after it.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/agents/agent_fixture.hpp"
#include "core/agents/large_response_handler.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/span/span.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "core/turn/tool_dispatch.hpp"
#include "core/turn/tool_execution.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_hooks.hpp"

namespace nuvex::turn {
namespace {

using agents::testing_support::AgentTest;
using base::Json;
using hooks::HookEvent;
using Script = fakes::ScriptedHookRule::Script;

mcp::CallToolResult text_result(std::string text, std::optional<bool> is_error = std::nullopt) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  r.is_error = is_error;
  return r;
}

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

class AgentDispatch : public AgentTest {
 protected:
  AgentDispatch() {
    client->pages = {{fakes::FakeMcpClient::tool("shell"), fakes::FakeMcpClient::tool("write_file"),
                      fakes::FakeMcpClient::tool("read_file")}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "dev"}, client);
  }

  void install(const fakes::ScriptedHooks& scripted) {
    agent->set_hook_manager(std::make_shared<const hooks::HookManager>(scripted.manager()));
  }

  // Dispatches and runs the call, as the turn loop would.
  std::expected<ToolCallOutcome, mcp::ErrorData> run(mcp::CallToolRequestParams params, std::string id = "call-1") {
    auto lease = agent->extensions()->current_lease(session.id);
    auto [request_id, dispatched] =
        turn::dispatch_tool_call_on(*agent, std::move(params), id, std::nullopt, session, lease);
    EXPECT_EQ(request_id, id);
    if (!dispatched) return std::unexpected(dispatched.error());
    return dispatched->result();
  }

  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());
  session::Session session = new_session();
  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

TEST_F(AgentDispatch, APolicyDenialStopsTheCallAndOnlyTheResultHooksSeeIt) {
  fakes::ScriptedHooks scripted;
  auto guard = scripted.add(HookEvent::PreToolUse, Script("guard").denying("no shells here"));
  auto watcher = scripted.add(HookEvent::PreToolUseResult, Script("watcher"));
  std::vector<std::shared_ptr<fakes::ScriptedHookRule>> silent;
  for (auto event : {HookEvent::BeforeShellExecution, HookEvent::PostToolUse, HookEvent::PostToolUseFailure,
                     HookEvent::AfterShellExecution})
    silent.push_back(scripted.add(event, Script("silent")));
  install(scripted);

  auto outcome = run(call("dev__shell", Json{{"command", "rm -rf /"}}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, -32603);
  EXPECT_EQ(outcome.error().message,
            "Tool call denied by policy hook `guard`: no shells here. Do not retry; this is a policy denial, not a "
            "transient failure.");
  EXPECT_TRUE(client->calls().empty());
  ASSERT_EQ(guard->payloads().size(), 1u);
  EXPECT_EQ(guard->payloads()[0]["tool_call_id"], "call-1");
  EXPECT_EQ(guard->payloads()[0]["working_dir"], work.path().string());
  ASSERT_EQ(watcher->payloads().size(), 1u);
  EXPECT_EQ(watcher->payloads()[0]["decision"], "deny");
  for (const auto& rule : silent) EXPECT_TRUE(rule->payloads().empty());
}

TEST_F(AgentDispatch, AShellCallFiresItsHooksAroundTheExtensionCall) {
  fakes::ScriptedHooks scripted;
  auto before = scripted.add(HookEvent::BeforeShellExecution, Script("before"));
  auto post = scripted.add(HookEvent::PostToolUse, Script("post"));
  auto after = scripted.add(HookEvent::AfterShellExecution, Script("after"));
  install(scripted);
  client->call_answer = text_result("listed");

  auto outcome = run(call("dev__shell", Json{{"command", "ls"}}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->content.size(), 1u);
  ASSERT_EQ(client->calls().size(), 1u);
  EXPECT_EQ(client->calls()[0].tool_call_request_id, "call-1");

  ASSERT_EQ(before->payloads().size(), 1u);
  EXPECT_EQ(before->payloads()[0]["matcher_context"], "ls");
  EXPECT_FALSE(before->payloads()[0].contains("tool_call_id"));
  ASSERT_EQ(post->payloads().size(), 1u);
  EXPECT_EQ(post->payloads()[0]["event"], "PostToolUse");
  EXPECT_EQ(post->payloads()[0]["tool_call_id"], "call-1");
  EXPECT_EQ(post->payloads()[0]["tool_input"], (Json{{"command", "ls"}}));
  ASSERT_EQ(after->payloads().size(), 1u);
  EXPECT_EQ(after->payloads()[0]["matcher_context"], "ls");
}

// The loop awaits results on threads of their own, where no span is current.
TEST_F(AgentDispatch, TheHooksAfterTheCallAreInsideItsSpanOnTheThreadThatAwaitsTheResult) {
  std::vector<otel::span::FinishedSpan> spans;
  std::mutex mu;
  const auto consumer = otel::span::add_consumer([&](const otel::span::FinishedSpan& s) {
    std::lock_guard lock(mu);
    spans.push_back(s);
  });
  fakes::ScriptedHooks scripted;
  (void)scripted.add(HookEvent::PostToolUse, Script("post"));
  install(scripted);
  client->call_answer = text_result("listed");

  {
    auto lease = agent->extensions()->current_lease(session.id);
    auto [id, dispatched] = dispatch_tool_call_on(*agent, call("dev__shell"), "call-1", std::nullopt, session, lease);
    ASSERT_TRUE(dispatched);
    std::thread([&] { EXPECT_TRUE(dispatched->result()); }).join();
  }
  otel::span::remove_consumer(consumer);
  std::lock_guard lock(mu);
  const auto tool = std::ranges::find(spans, std::string("dispatch_tool_call"), &otel::span::FinishedSpan::name);
  const auto hook = std::ranges::find(spans, std::string("execute_hook"), &otel::span::FinishedSpan::name);
  ASSERT_NE(tool, spans.end());
  ASSERT_NE(hook, spans.end());
  EXPECT_EQ(hook->timing.parent, tool->timing.context.span_id);
  EXPECT_EQ(hook->timing.context.trace_id, tool->timing.context.trace_id);
}

TEST_F(AgentDispatch, AFailedResultFiresOnlyThePostFailureHooks) {
  fakes::ScriptedHooks scripted;
  auto failure = scripted.add(HookEvent::PostToolUseFailure, Script("failure"));
  auto after = scripted.add(HookEvent::AfterFileEdit, Script("after"));
  install(scripted);
  client->call_answer = text_result("disk full", true);
  auto outcome = run(call("dev__write_file", Json{{"path", ""}, {"file_path", "/tmp/x"}}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(failure->payloads().size(), 1u);
  EXPECT_TRUE(after->payloads().empty());

  client->call_answer = text_result("written");
  ASSERT_TRUE(run(call("dev__write_file", Json{{"path", ""}, {"file_path", "/tmp/x"}})));
  ASSERT_EQ(after->payloads().size(), 1u);
  EXPECT_EQ(after->payloads()[0]["matcher_context"], "/tmp/x");
}

TEST_F(AgentDispatch, HooksAddedAfterDispatchDoNotSeeThatCall) {
  auto lease = agent->extensions()->current_lease(session.id);
  auto [id, dispatched] = turn::dispatch_tool_call_on(*agent, call("dev__read_file", Json{{"path", "a"}}), "r",
                                                      std::nullopt, session, lease);
  ASSERT_TRUE(dispatched);
  fakes::ScriptedHooks scripted;
  auto post = scripted.add(HookEvent::PostToolUse, Script("late"));
  install(scripted);
  ASSERT_TRUE(dispatched->result());
  EXPECT_TRUE(post->payloads().empty());
}

TEST_F(AgentDispatch, TheFinalOutputToolIsAnsweredByTheAgent) {
  fakes::ScriptedHooks scripted;
  auto failure = scripted.add(HookEvent::PostToolUseFailure, Script("failure"));
  install(scripted);
  auto missing = run(call("recipe__final_output", Json{{"answer", "42"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (mcp::ErrorData{-32603, "Final output tool not defined", std::nullopt}));
  EXPECT_EQ(failure->payloads().size(), 1u);

  ASSERT_TRUE(agent->apply_recipe_components(
      RecipeResponse{Json{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}}}, true));
  auto answered = run(call("recipe__final_output", Json{{"answer", "42"}}));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answered);
  EXPECT_TRUE(client->calls().empty());
}

TEST_F(AgentDispatch, AnUnknownToolStillGivesAResultThePostHooksSee) {
  fakes::ScriptedHooks scripted;
  auto failure = scripted.add(HookEvent::PostToolUseFailure, Script("failure"));
  install(scripted);
  auto outcome = run(call("nobody__nothing"));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(failure->payloads().size(), 1u);
}

TEST_F(AgentDispatch, DispatchedCallsCountTowardsTheRepetitionLimit) {
  agent->repetition().set_max_repetitions(1);
  client->call_answer = text_result("ok");
  ASSERT_TRUE(run(call("dev__shell", Json{{"command", "ls"}})));
  conversation::ToolRequest again{"again", call("dev__shell", Json{{"command", "ls"}}), std::nullopt, std::nullopt};
  auto results = agent->inspection().inspect_tools(session.id, std::span(&again, 1), {}, conversation::NuvexMode::Auto);
  const auto blocked = std::ranges::count_if(results, [](const tool_inspection::InspectionResult& r) {
    return r.inspector_name == "repetition" && std::holds_alternative<tool_inspection::Block>(r.action);
  });
  EXPECT_EQ(blocked, 1);
}

TEST_F(AgentDispatch, ALongResultIsSpilledBeforeTheHooksAndRemovedWhenTheSessionEnds) {
  testing::ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "10");
  fakes::ScriptedHooks scripted;
  auto post = scripted.add(HookEvent::PostToolUse, Script("post"));
  install(scripted);
  client->call_answer = text_result(std::string(50, 'x'));
  auto outcome = run(call("dev__read_file", Json{{"path", "big"}}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  const auto& text = std::get<mcp::TextContent>((*outcome)->content[0]).text;
  EXPECT_EQ(text.find(std::string(50, 'x')), std::string::npos);
  const auto folder = large_response_handler::session_folder(session.id);
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(post->payloads().size(), 1u);

  agent->emit_hook(HookEvent::SessionEnd, session.id);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace nuvex::turn

namespace nuvex::turn {
namespace {

const std::filesystem::path& kServer = fakes::kEverythingServer;

class DispatchToServerEverything : public AgentTest {};

TEST_F(DispatchToServerEverything, SortsAndRunsACallThroughTheSessionsLease) {
  if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  auto agent = Agent::with_config(agent_config());
  auto session = new_session();
  ASSERT_TRUE(agent->add_extension(
      config::ExtensionConfig::Stdio{.name = "Everything", .cmd = "node", .args = {kServer.string(), "stdio"}},
      session.id));
  auto lease = agent->extensions()->current_lease(session.id);
  std::vector<mcp::Tool> tools;
  for (const auto& entry : lease.tool_catalog()->entries()) tools.push_back(*entry.tool);

  auto response =
      conversation::Message::assistant().with_tool_request("e1", call("everything.echo", Json{{"message", "hi"}}));
  auto sorted = categorize_tool_requests(response, tools, {}, false);
  ASSERT_EQ(sorted.requests.size(), 1u);
  ASSERT_TRUE(sorted.requests[0].tool_call);
  auto [id, dispatched] =
      turn::dispatch_tool_call_on(*agent, *sorted.requests[0].tool_call, "e1", std::nullopt, session, lease);
  ASSERT_TRUE(dispatched);
  auto stream = tool_stream(std::move(*dispatched));
  std::optional<ToolCallOutcome> outcome;
  while (auto item = stream.next())
    if (auto* done = std::get_if<ToolCallOutcome>(&*item)) outcome = std::move(*done);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message;
  EXPECT_EQ(std::get<mcp::TextContent>((*outcome)->content.at(0)).text, "Echo: hi");
}

}  // namespace
}  // namespace nuvex::turn
