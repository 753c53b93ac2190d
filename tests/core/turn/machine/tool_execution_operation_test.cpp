// Running a step's tool calls through the session's lease: an in-process
// extension, the scripted MCP server over stdio and the reference server.

#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/tool_approval_operation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "core/hooks/hook_manager.hpp"
#include "core/otel/tool_span.hpp"
#include "core/turn/machine/tool_hooks_span.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scripted_hooks.hpp"
#include "tool_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using hooks::HookEvent;
using Script = fakes::ScriptedHookRule::Script;

// Keeps every tool span that ends while it lives.
class SpanRecorder {
 public:
  SpanRecorder() {
    previous_ = otel::set_tool_span_sink([this](const otel::ToolSpan& span) {
      std::lock_guard lock(mu_);
      spans_.push_back(span);
      ended_.notify_all();
    });
  }
  ~SpanRecorder() { otel::set_tool_span_sink(std::move(previous_)); }
  // The spans once `count` have ended: a span ends with the last holder of
  // its handle, which may be a call's pool thread finishing after the step.
  std::vector<otel::ToolSpan> spans(std::size_t count = 1) const {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return spans_.size() >= count; });
    return spans_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<otel::ToolSpan> spans_;
  otel::ToolSpanSink previous_;
};

mcp::CallToolResult text_result(std::string text, std::optional<bool> is_error = std::nullopt,
                                std::optional<Json> meta = std::nullopt) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  r.is_error = is_error;
  if (meta) r.meta = std::move(*meta);
  return r;
}

class ToolExecutionTest : public ToolOpsTest {
 protected:
  std::shared_ptr<ToolExecutionOperation> make_op() { return ToolExecutionOperation::for_agent(agent, session.id); }

  // As before an inference: the lease whose tools the model is offered
  // goes into the session's slot.
  void offer_tools() { ASSERT_TRUE(op->inference_tools(session)); }

  std::optional<NuvexStepResult> run(const Conversation& conversation, Events& events) {
    auto result = op->run(session, conversation, events.channel.emitter);
    EXPECT_TRUE(result) << result.error().message();
    if (result && *result) {
      EXPECT_FALSE((*result)->done);
    }
    return result ? *result : std::nullopt;
  }
  std::optional<NuvexStepResult> run(const Conversation& conversation) {
    Events events;
    return run(conversation, events);
  }

  // The one message an answer appends last: the tool responses.
  static Message response_of(const NuvexStepResult& result) {
    auto messages = appended(result);
    EXPECT_FALSE(messages.empty());
    return messages.empty() ? Message::user() : messages.back();
  }

  std::shared_ptr<ToolExecutionOperation> op = make_op();
};

TEST_F(ToolExecutionTest, ARefusedCallIsAnsweredAtOnceAndTheApprovedOneRuns) {
  offer_tools();
  Message two = request("ran", call("dev__shell", Json{{"command", "ls"}}), true);
  two = std::move(two).with_tool_request_with_metadata("refused", call("dev__read_file"), std::nullopt,
                                                       Json{{"nuvex.executable", false}});
  Events events;
  auto result =
      run(Conversation({kickoff(), two, question("refused"), answer("refused", Permission::DenyOnce)}), events);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->effects.size(), 1u);
  const Message response = response_of(*result);
  EXPECT_EQ(response.role, conversation::Role::User);
  EXPECT_TRUE(response.id);
  const auto seen = responses_of(response);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "refused");
  EXPECT_EQ(seen[0].text, DECLINED_RESPONSE);
  EXPECT_TRUE(seen[0].is_error);
  EXPECT_EQ(seen[1].id, "ran");
  EXPECT_EQ(seen[1].text, "called shell");
  ASSERT_EQ(client->calls().size(), 1u);
  EXPECT_EQ(client->calls()[0].tool_call_request_id, "ran");

  // The caller saw the response message, with the stored one's id.
  const auto shown = events.drain();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::get<turn_types::MessageEvent>(shown[0]).message.id, response.id);
}

TEST_F(ToolExecutionTest, NothingRunsWithoutATrueMark) {
  offer_tools();
  // Undecided, or the tool was not among those offered with the request.
  EXPECT_FALSE(run(Conversation({kickoff(), request("r", call("dev__shell"))})));
  EXPECT_FALSE(run(
      Conversation({kickoff(), request("r", call("dev__shell"), true, std::vector<std::string>{"dev__read_file"})})));
  // Asked and not answered yet.
  EXPECT_FALSE(run(Conversation({kickoff(), request("r", call("dev__shell"), false), question("r")})));
  // Another operation's tool, or nobody's.
  EXPECT_FALSE(run(Conversation({kickoff(), request("r", call("elsewhere__tool"), true)})));
  EXPECT_TRUE(client->calls().empty());
}

TEST_F(ToolExecutionTest, InChatModeNoCallRunsAndEveryCallGetsTheChatText) {
  agent->mode_slot()->set(conversation::NuvexMode::Chat);
  offer_tools();
  Message calls = request("undecided", call("dev__shell"));
  calls = std::move(calls).with_tool_request_with_metadata("refused", call("dev__read_file"), std::nullopt,
                                                           Json{{"nuvex.executable", false}});
  calls = std::move(calls).with_tool_request("broken", std::unexpected(mcp::ErrorData{-32602, "bad json", {}}));
  auto result = run(Conversation({kickoff(), calls}));
  ASSERT_TRUE(result);
  const auto seen = responses_of(response_of(*result));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, CHAT_MODE_ANSWER);
  EXPECT_EQ(seen[0].text.size(), 454u);
  EXPECT_FALSE(seen[0].is_error);
  EXPECT_EQ(seen[1].text, CHAT_MODE_ANSWER);
  EXPECT_EQ(seen[2].text, invalid_call_text_in_chat(mcp::ErrorData{-32602, "bad json", {}}.display()));
  EXPECT_TRUE(seen[2].is_error);
  EXPECT_TRUE(client->calls().empty());
}

TEST_F(ToolExecutionTest, AnUnparsableCallIsAnsweredThoughItNamesNoTool) {
  offer_tools();
  auto result = run(Conversation({kickoff(), unparsable("b", "trailing comma")}));
  ASSERT_TRUE(result);
  const auto seen = responses_of(response_of(*result));
  ASSERT_EQ(seen.size(), 1u);
  const std::string display = mcp::ErrorData{-32602, "trailing comma", {}}.display();
  EXPECT_EQ(seen[0].text, "The tool call could not be parsed: " + display + ". Correct the arguments and try again.");
  EXPECT_TRUE(seen[0].is_error);
}

TEST_F(ToolExecutionTest, ArgumentsAreCoercedToTheSchemaAndAMangledNameIsRepaired) {
  offer_tools();
  auto result = run(Conversation({kickoff(), request("c", call("dev.count", Json{{"n", "3"}}), true)}));
  ASSERT_TRUE(result);
  ASSERT_EQ(client->calls().size(), 1u);
  EXPECT_EQ(client->calls()[0].name, "count");
  EXPECT_EQ(client->calls()[0].arguments, (Json{{"n", 3}}));
  EXPECT_EQ(responses_of(response_of(*result)).at(0).text, "called count");
}

// The slot is empty when the agent was made anew since the tools were
// offered: only calls from before the slot can run on a fresh lease.
TEST_F(ToolExecutionTest, WithAnEmptyLeaseSlotAnApprovedQuestionHasExpired) {
  auto expired = run(Conversation(
      {kickoff(), request("q", call("dev__shell"), true), question("q"), answer("q", Permission::AllowOnce)}));
  ASSERT_TRUE(expired);
  const auto seen = responses_of(response_of(*expired));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, EXPIRED_APPROVAL_TEXT);
  EXPECT_TRUE(seen[0].is_error);
  EXPECT_TRUE(client->calls().empty());

  auto resumed = run(Conversation({kickoff(), request("r", call("dev__shell"), true)}));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(responses_of(response_of(*resumed)).at(0).text, "called shell");
  EXPECT_EQ(client->calls().size(), 1u);
}

TEST_F(ToolExecutionTest, APolicyHookDenialAnswersTheCallWithoutRunningIt) {
  fakes::ScriptedHooks scripted;
  auto guard = scripted.add(HookEvent::PreToolUse, Script("guard").denying("no shells"));
  agent->set_hook_manager(std::make_shared<const hooks::HookManager>(scripted.manager()));
  op = make_op();
  offer_tools();
  SpanRecorder recorder;
  auto result = run(Conversation({kickoff(), request("r", call("dev__shell", Json{{"command", "ls"}}), true)}));
  ASSERT_TRUE(result);
  const auto seen = responses_of(response_of(*result));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].protocol_error);
  EXPECT_EQ(seen[0].text,
            "Tool call denied by policy hook `guard`: no shells. Do not retry; this is a policy denial, not a "
            "transient failure.");
  EXPECT_TRUE(client->calls().empty());
  ASSERT_EQ(guard->payloads().size(), 1u);
  EXPECT_EQ(guard->payloads()[0]["tool_call_id"], "r");
  const auto spans = recorder.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].error_type, "hook_denied");
}

TEST_F(ToolExecutionTest, AResultFlaggedAsAnErrorIsAToolErrorOnTheSpanAndAFailureForTheHooks) {
  fakes::ScriptedHooks scripted;
  auto failure = scripted.add(HookEvent::PostToolUseFailure, Script("failure"));
  auto after = scripted.add(HookEvent::AfterShellExecution, Script("after"));
  auto before = scripted.add(HookEvent::BeforeShellExecution, Script("before"));
  agent->set_hook_manager(std::make_shared<const hooks::HookManager>(scripted.manager()));
  op = make_op();
  offer_tools();
  client->call_answer = text_result("exit 1", true);
  SpanRecorder recorder;
  auto result = run(Conversation({kickoff(), request("r", call("dev__shell", Json{{"command", "false"}}), true)}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(responses_of(response_of(*result)).at(0).is_error);
  ASSERT_EQ(before->payloads().size(), 1u);
  EXPECT_EQ(before->payloads()[0]["matcher_context"], "false");
  EXPECT_EQ(failure->payloads().size(), 1u);
  EXPECT_TRUE(after->payloads().empty());

  const auto spans = recorder.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, TOOL_SPAN_NAME);
  EXPECT_EQ(spans[0].operation_name, "execute_tool");
  EXPECT_EQ(spans[0].tool_name, "dev__shell");
  EXPECT_EQ(spans[0].tool_call_id, "r");
  EXPECT_EQ(spans[0].session_id, session.id);
  EXPECT_EQ(spans[0].error_type, "tool_error");
}

TEST_F(ToolExecutionTest, APlatformNotificationOfAResultGoesOutTaggedWithTheRequest) {
  offer_tools();
  client->call_answer = text_result("ok", std::nullopt,
                                    Json{{"platform_notification", {{"method", "x/changed"}, {"params", {{"a", 1}}}}}});
  Events events;
  ASSERT_TRUE(run(Conversation({kickoff(), request("r", call("dev__shell"), true)}), events));
  std::vector<turn_types::ExtensionNotification> notes;
  for (auto& event : events.drain())
    if (auto* note = std::get_if<turn_types::ExtensionNotification>(&event)) notes.push_back(*note);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].request_id, "r");
  EXPECT_EQ(notes[0].notification.method, "x/changed");

  // Without a string method there is nothing to announce.
  client->call_answer = text_result("ok", std::nullopt, Json{{"platform_notification", {{"method", 3}}}});
  Events quiet;
  ASSERT_TRUE(run(Conversation({kickoff(), request("r", call("dev__shell"), true)}), quiet));
  for (const auto& event : quiet.drain())
    EXPECT_FALSE(std::holds_alternative<turn_types::ExtensionNotification>(event));
}

// Cancelled while one call has finished and the other still runs: the
// finished result stays, the other is answered as interrupted, and the
// response is still stored.
TEST_F(ToolExecutionTest, CancellingWhileACallRunsKeepsFinishedResultsAndInterruptsTheRest) {
  offer_tools();
  Events events;
  client->call_answer = text_result("quick", std::nullopt, Json{{"platform_notification", {{"method", "test/done"}}}});
  // The interrupted call goes on after the step has stopped waiting for it:
  // the test waits for it to be done with the test's own objects.
  auto slow_done = std::make_shared<std::latch>(1);
  client->on_call = [&events, slow_done](const agents::ToolCallContext& context) {
    if (context.tool_call_request_id != "slow") return;
    events.token.wait();
    slow_done->count_down();
  };
  Message two = request("slow", call("dev__read_file", Json{{"path", "a"}}), true);
  two = std::move(two).with_tool_request_with_metadata("quick", call("dev__shell"), std::nullopt,
                                                       Json{{"nuvex.executable", true}});
  // The quick call's result has been taken in once its notification is out.
  std::thread consumer([&] {
    while (auto event = events.channel.receiver.recv()) {
      if (auto* note = std::get_if<turn_types::ExtensionNotification>(&*event); note && note->request_id == "quick")
        events.token.cancel();
      if (std::holds_alternative<turn_types::MessageEvent>(*event)) return;
    }
  });
  auto result = run(Conversation({kickoff(), two}), events);
  consumer.join();
  slow_done->wait();
  ASSERT_TRUE(result);
  const auto seen = responses_of(response_of(*result));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "quick");
  EXPECT_EQ(seen[0].text, "quick");
  EXPECT_EQ(seen[1].id, "slow");
  EXPECT_EQ(seen[1].text, INTERRUPTED_TEXT);
  EXPECT_TRUE(seen[1].is_error);
}

TEST_F(ToolExecutionTest, TheSystemPromptGetsTheExtensionsSectionAndTheModelTheLeasesTools) {
  client->info = mcp::PeerInfo{};
  client->info->instructions = "Use dev in {{WORKING_DIR}}.";
  auto tools = op->inference_tools(session);
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dev__shell", "dev__read_file", "dev__count"}));

  auto parts = op->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].first, "extensions");
  const std::string& text = (*parts)[0].second;
  ASSERT_EQ(text.rfind("# Extensions\n\nExtensions provide additional tools", 0), 0u) << text;
  const auto paragraph_end = text.find("\n\n## dev");
  ASSERT_NE(paragraph_end, std::string::npos);
  EXPECT_EQ(paragraph_end - std::string("# Extensions\n\n").size(), 437u);
  EXPECT_EQ(text.substr(paragraph_end), "\n\n## dev\n\n### Instructions\nUse dev in " + work.path().string() + ".");
}

TEST_F(ToolExecutionTest, OnlyTheSkillsExtensionGivesNoExtensionsSection) {
  agent->extensions()->remove_extension("dev");
  agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "skills"}, client);
  auto parts = op->prompt_parts(session, Conversation({kickoff()}));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  auto tools = op->inference_tools(session);
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
}

// The scripted server over stdio: its progress notifications reach the
// caller with the call's request id, and its answer is the tool response.
TEST_F(ToolExecutionTest, NotificationsOfAServerCallCarryTheRequestId) {
  agent->extensions()->remove_extension("dev");
  fakes::FakeMcpScript script(Json{{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})},
                                   {"calls", {{"echo", {{"progress", 2}}}}}});
  ASSERT_TRUE(agent->add_extension(
      config::ExtensionConfig::Stdio{.name = "fake", .cmd = NUVEX_FAKE_MCP_SERVER, .envs = config::Envs(script.env())},
      session.id));
  offer_tools();
  Events events;
  auto result =
      run(Conversation({kickoff(), request("p", call("fake__echo", Json{{"message", "hello"}}), true)}), events);
  ASSERT_TRUE(result);
  const auto seen = responses_of(response_of(*result));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "hello");
  int progress = 0;
  for (auto& event : events.drain())
    if (auto* note = std::get_if<turn_types::ExtensionNotification>(&event)) {
      EXPECT_EQ(note->request_id, "p");
      if (note->notification.method == "notifications/progress") ++progress;
    }
  EXPECT_EQ(progress, 2);
}

TEST_F(ToolExecutionTest, AReferenceServerCallRunsThroughTheLease) {
  if (!std::filesystem::exists(fakes::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  agent->extensions()->remove_extension("dev");
  ASSERT_TRUE(agent->add_extension(
      config::ExtensionConfig::Stdio{
          .name = "everything", .cmd = "node", .args = {fakes::kEverythingServer.string(), "stdio"}},
      session.id));
  offer_tools();
  auto result = run(Conversation({kickoff(), request("e", call("everything__echo", Json{{"message", "hi"}}), true)}));
  ASSERT_TRUE(result);
  EXPECT_EQ(responses_of(response_of(*result)).at(0).text, "Echo: hi");
}

}  // namespace
}  // namespace nuvex::turn::machine

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

// The approval and execution operations in list order over one
// conversation, as the steps of a turn run them.
class ApprovalThenExecutionTest : public ToolOpsTest {
 protected:
  // The first of the two that answers, applied; none when both pass.
  std::optional<std::string> step() {
    Events events;
    for (NuvexOperation* op : {approval.get(), static_cast<NuvexOperation*>(execution.get())}) {
      auto result = op->run(session, conversation, events.channel.emitter);
      EXPECT_TRUE(result);
      if (result && *result) {
        conversation = applied(conversation, **result);
        return std::string(op->name());
      }
    }
    return std::nullopt;
  }
  std::vector<ResponseSeen> last_responses() const { return responses_of(conversation.messages().back()); }

  std::shared_ptr<NuvexOperation> approval = ToolApprovalOperation::for_agent(agent);
  std::shared_ptr<ToolExecutionOperation> execution = ToolExecutionOperation::for_agent(agent, session.id);
  Conversation conversation;
};

TEST_F(ApprovalThenExecutionTest, InApproveModeACallRunsOnlyAfterTheUserAllowsIt) {
  agent->mode_slot()->set(conversation::NuvexMode::Approve);
  ASSERT_TRUE(execution->inference_tools(session));
  conversation =
      Conversation({kickoff(), request("r", call("dev__shell"), std::nullopt, std::vector<std::string>{"dev__shell"})});
  EXPECT_EQ(step(), "tool_approval");  // marked false, asked
  const std::size_t asked = conversation.size();
  EXPECT_EQ(step(), "tool_approval");  // waits for the answer: the run ends, nothing written
  EXPECT_EQ(conversation.size(), asked);
  EXPECT_TRUE(client->calls().empty());

  conversation.messages().push_back(answer("r", Permission::AllowOnce));
  EXPECT_EQ(step(), "tool_approval");  // marked true
  EXPECT_EQ(step(), "tool_execution");
  EXPECT_EQ(last_responses().at(0).text, "called shell");
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_EQ(client->calls().size(), 1u);
}

TEST_F(ApprovalThenExecutionTest, AnAlwaysDenyIsAnsweredWithTheDeclinedTextInTheSameStep) {
  agent->mode_slot()->set(conversation::NuvexMode::Approve);
  ASSERT_TRUE(execution->inference_tools(session));
  conversation = Conversation({kickoff(), request("r", call("dev__shell"))});
  EXPECT_EQ(step(), "tool_approval");
  conversation.messages().push_back(answer("r", Permission::AlwaysDeny));
  EXPECT_EQ(step(), "tool_execution");
  EXPECT_EQ(last_responses().at(0).text, DECLINED_RESPONSE);
  EXPECT_TRUE(client->calls().empty());
}

TEST_F(ApprovalThenExecutionTest, InAutoModeTheCallRunsInTheStepAfterItsMark) {
  ASSERT_TRUE(execution->inference_tools(session));
  conversation =
      Conversation({kickoff(), request("r", call("dev__shell"), std::nullopt, std::vector<std::string>{"dev__shell"})});
  EXPECT_EQ(step(), "tool_approval");
  EXPECT_EQ(step(), "tool_execution");
  EXPECT_EQ(last_responses().at(0).text, "called shell");
}

}  // namespace
}  // namespace nuvex::turn::machine
