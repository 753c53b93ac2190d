// Subagent tasks against a scripted provider, and foreground subagent
// sessions rebuilt from the store.

#include <gtest/gtest.h>

#include "core/agents/final_output_reminders.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/subagent_execution_tool.hpp"
#include "core/turn/subagent_handler.hpp"
#include "core/turn/subagent_task_config.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::Message;

mcp::TextContent text_item(std::string text) {
  mcp::TextContent item;
  item.text = std::move(text);
  return item;
}

class SubagentTest : public LoopTest {
 protected:
  SubagentTest() {
    auto created =
        sessions->create_session(work.path(), "sub", session::SessionType::SubAgent, conversation::NuvexMode::Auto, {});
    if (!created) throw std::runtime_error(created.error().full_message());
    sub = std::move(*created);
    auto linked = sessions->update(sub.id).parent_session_id(session.id).apply({});
    if (!linked) throw std::runtime_error(linked.error().full_message());
  }

  SubagentRunParams params(base::Json recipe = base::Json::object()) {
    SubagentRunParams p;
    p.task_config = TaskConfig::create(provider, provider_types::ModelConfig("m"), session.id, work.path(), {});
    p.recipe = std::move(recipe);
    p.session_id = sub.id;
    AgentConfig c = agent_config();
    c.disable_session_naming = true;
    p.agent_config = std::move(c);
    return p;
  }

  static MessageStreamItem call_chunk(std::string answer_id, std::string request_id, std::string tool,
                                      base::Json args) {
    mcp::CallToolRequestParams call;
    call.name = std::move(tool);
    call.arguments = std::move(args);
    return chunk(Message::assistant().with_tool_request(std::move(request_id), call).with_id(std::move(answer_id)));
  }

  testing::ScopedEnv no_limit{"NUVEX_SUBAGENT_MAX_TURNS", nullptr};
  session::Session sub;
};

TEST_F(SubagentTest, TaskConfigTakesTheTurnLimitAndClampsTheCacheTtl) {
  EXPECT_EQ(TaskConfig::create(provider, provider_types::ModelConfig("m"), "p", "/w", {}, 7).max_turns, 7u);
  const auto clamped =
      TaskConfig::create(provider, provider_types::ModelConfig("m").with_cache_ttl("1h"), "p", "/w", {});
  EXPECT_EQ(clamped.max_turns, DEFAULT_SUBAGENT_MAX_TURNS);
  EXPECT_EQ(clamped.model_config.cache_ttl(), "5m");
  EXPECT_EQ(clamped.parent_session_id, "p");
  EXPECT_EQ(TaskConfig::create(provider, provider_types::ModelConfig("m"), "p", "/w", {}).model_config.cache_ttl(),
            std::nullopt);
}

// The final-output tool is the one tool advertised here: two calls of it
// and one that failed to parse in one answer, then the accepted call. The
// run answers with the final output, whatever `return_last_only` says.
TEST_F(SubagentTest, ARunAnswersWithItsFinalOutputAndReportsToolCallsToTheParentCall) {
  const std::string tool(agents::FINAL_OUTPUT_TOOL_NAME);
  mcp::CallToolRequestParams first;
  first.name = tool;
  first.arguments = base::Json{{"x", 1}};
  mcp::CallToolRequestParams second;
  second.name = tool;
  const Message answer = Message::assistant()
                             .with_tool_request("c1", first)
                             .with_tool_request("c2", std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt}))
                             .with_tool_request("c3", second)
                             .with_id("a1");
  script({{chunk(answer)}, {call_chunk("a2", "c4", tool, {{"name", "x"}})}, {text_chunk("a3", "done")}});
  auto [tx, rx] = base::unbounded_channel<mcp::ServerNotification>();
  const base::Json schema = {
      {"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}};
  auto p = params(base::Json{{"title", "t"}, {"activities", {"look"}}, {"response", {{"json_schema", schema}}}});
  p.notifier = std::move(tx);
  std::vector<std::string> seen;
  p.on_message = std::make_shared<std::function<void(const Message&)>>(
      [&](const Message& m) { seen.push_back(m.id.value_or("")); });
  p.return_last_only = true;

  // As the parent's tool call carries it: the result and the notice stream.
  ToolCallResult call{[p = std::move(p)]() mutable -> ToolCallOutcome {
                        auto text = run_subagent_task(std::move(p));
                        if (!text) return std::unexpected(text.error());
                        mcp::CallToolResult r;
                        r.content.push_back(text_item(*text));
                        return r;
                      },
                      base::Stream<mcp::ServerNotification>::from_receiver(std::move(rx))};
  const auto outcome = call.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(std::get<mcp::TextContent>(outcome->content.at(0)).text, R"({"name":"x"})");
  EXPECT_EQ(seen.front(), "a1");

  std::vector<mcp::ServerNotification> notices;
  while (auto n = call.notification_stream->next()) notices.push_back(std::move(*n));
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].method, "notifications/message");
  EXPECT_EQ(notices[0].params.dump(), base::Json({{"level", "info"},
                                                  {"logger", "subagent:" + sub.id},
                                                  {"data",
                                                   {{"type", "subagent_tool_request"},
                                                    {"subagent_id", sub.id},
                                                    {"tool_call", {{"name", tool}, {"arguments", {{"x", 1}}}}}}}})
                                          .dump());
  EXPECT_EQ(notices[1].params["data"]["tool_call"]["arguments"], nullptr);
  EXPECT_EQ(notices[2].params["data"]["tool_call"]["arguments"], base::Json({{"name", "x"}}));

  const auto calls = provider->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].session_id, sub.id);
  EXPECT_TRUE(calls[0].messages.at(0).as_concat_text().starts_with("Subagent ID: " + sub.id + "\n\nBegin."));
  EXPECT_NE(calls[0].system.find("The maximum number of turns to respond is 25."), std::string::npos);
  EXPECT_NE(calls[0].system.find("You have access to 1 tools: " + tool + "."), std::string::npos) << calls[0].system;
  EXPECT_EQ(calls[0].system.find("Task Instructions"), std::string::npos);

  const auto stored_sub = stored(sub.id);
  EXPECT_EQ(stored_sub.parent_session_id, session.id);
  EXPECT_EQ(stored_sub.session_type, session::SessionType::SubAgent);
  ASSERT_TRUE(stored_sub.recipe);
  EXPECT_EQ((*stored_sub.recipe)["title"], "t");
  auto full = sessions->get_session(sub.id, true, {});
  ASSERT_TRUE(full && full->conversation);
  EXPECT_EQ(full->conversation->messages().front().as_concat_text(), "Subagent ID: " + sub.id + "\n\nBegin.");
}

// A task whose recipe asks for a structured response, run by a model that
// only answers in prose: after the reminders the call fails with the turn's
// error, instead of handing the prose back as if it were the answer.
TEST_F(SubagentTest, ATaskWhoseStructuredResponseNeverComesFails) {
  script({{text_chunk("a1", "Here it is in prose.")}});
  const base::Json schema = {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};
  auto p = params(base::Json{{"title", "t"}, {"response", {{"json_schema", schema}}}});
  const auto text = run_subagent_task(std::move(p));
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error().code, -32603);
  EXPECT_EQ(text.error().message,
            "Failed to execute task: " + agents::final_output_tool::final_output_missing_message());
  EXPECT_EQ(provider->calls().size(), 1 + agents::MAX_FINAL_OUTPUT_REMINDERS);
}

// The same task with a model that keeps calling the tool with an answer the
// schema refuses: each refusal is a failed attempt, and after as many as
// there are reminders the next one fails the call, with no further model
// call.
TEST_F(SubagentTest, ATaskWhoseStructuredAnswerIsRefusedEveryTimeFails) {
  const std::string tool(agents::FINAL_OUTPUT_TOOL_NAME);
  std::vector<std::vector<MessageStreamItem>> replies;
  for (int i = 1; i <= 8; ++i)
    replies.push_back({call_chunk("a" + std::to_string(i), "c" + std::to_string(i), tool, {{"name", 1}})});
  script(std::move(replies));
  const base::Json schema = {
      {"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}};
  const auto text = run_subagent_task(params(base::Json{{"title", "t"}, {"response", {{"json_schema", schema}}}}));
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error().code, -32603);
  EXPECT_EQ(text.error().message,
            "Failed to execute task: " + agents::final_output_tool::final_output_missing_message(
                                             agents::final_output_tool::FinalOutputMiss::Refused));
  EXPECT_EQ(provider->calls().size(), 1 + agents::MAX_FINAL_OUTPUT_REMINDERS);
}

// A task whose turn ends in error, with or without a structured response
// asked for, fails the call with that error: what the subagent said before
// it, or "No text content in last message", is no result.
TEST_F(SubagentTest, ATaskWhoseTurnEndsInErrorFailsWithThatError) {
  for (const bool last_only : {true, false}) {
    SCOPED_TRACE(last_only ? "last message only" : "the whole run");
    provider->replies.clear();
    provider->replies.emplace_back(std::vector<MessageStreamItem>{
        call_chunk("a1", "c1", "nothing__here", base::Json::object())});
    provider->replies.emplace_back(std::unexpected(fakes::ProviderError::execution_error("the model is gone")));
    auto p = params();
    p.return_last_only = last_only;
    const auto text = run_subagent_task(std::move(p));
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().code, -32603);
    EXPECT_TRUE(text.error().message.starts_with("Failed to execute task: ")) << text.error().message;
    EXPECT_NE(text.error().message.find("the model is gone"), std::string::npos) << text.error().message;
  }
}

TEST_F(SubagentTest, TheWholeRunJoinsEveryTextWithTheFirstMessageFirst) {
  script({{text_chunk("a1", "done")}});
  auto p = params(base::Json{{"prompt", "Fix it."}, {"instructions", "Be brief."}});
  auto text = run_subagent_task(std::move(p));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "Subagent ID: " + sub.id + "\n\nFix it.\ndone");
  EXPECT_NE(provider->calls().at(0).system.find("Be brief."), std::string::npos);
}

TEST_F(SubagentTest, AFailedSetUpIsAnInternalErrorOfTheCall) {
  auto p = params(base::Json{{"response", {{"json_schema", "not a schema"}}}});
  const auto text = run_subagent_task(std::move(p));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, -32603);
  EXPECT_TRUE(text.error().message.starts_with("Failed to execute task: ")) << text.error().message;
  EXPECT_FALSE(text.error().data);

  auto missing = params();
  missing.task_config.max_turns.reset();
  EXPECT_EQ(run_subagent_task(std::move(missing)).error().message,
            "Failed to execute task: TaskConfig always sets max_turns");
}

TEST_F(SubagentTest, TheTurnLimitEndsTheRunWithItsNotice) {
  script({{tool_call_chunk("a1", "c1", "nothing__here")}});
  auto p = params();
  p.task_config.max_turns = 2;
  auto run = get_agent_messages(p);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(provider->calls().size(), 2u);
  EXPECT_EQ(run->messages.back().as_concat_text(), MAX_TURNS_NOTICE);
  EXPECT_EQ(failure_reason(run->messages), "max turns reached");
  p.return_last_only = true;
  EXPECT_EQ(run_subagent_task(std::move(p)).value(), MAX_TURNS_NOTICE);
}

TEST_F(SubagentTest, ACancelledRunStillAnswersAndAClosedNoticeChannelIsHarmless) {
  script({{call_chunk("a1", "c1", "nothing__here", base::Json::object())}, {text_chunk("a2", "done")}});
  auto [tx, rx] = base::unbounded_channel<mcp::ServerNotification>();
  rx.close();
  auto p = params();
  p.notifier = std::move(tx);
  base::CancellationToken token;
  token.cancel();
  p.cancel_token = token;
  p.return_last_only = true;
  EXPECT_TRUE(run_subagent_task(std::move(p)).has_value());

  auto q = params();
  auto [tx2, rx2] = base::unbounded_channel<mcp::ServerNotification>();
  { auto gone = std::move(rx2); }
  q.notifier = std::move(tx2);
  q.return_last_only = true;
  EXPECT_EQ(run_subagent_task(std::move(q)).value(), "done");
}

TEST(SubagentText, ResponseTextAndFailureReason) {
  mcp::CallToolResult ok;
  ok.content = {text_item("a"), text_item("b")};
  mcp::CallToolRequestParams call;
  call.name = "t";
  const std::vector<Message> run = {
      Message::user().with_text("Subagent ID: s\n\nBegin."),
      Message::assistant().with_tool_request("c1", call),
      Message::user().with_tool_response("c1", ok),
      Message::user().with_tool_response("c2", std::unexpected(mcp::ErrorData{-1, "no", std::nullopt})),
      Message::assistant().with_text("fine"),
  };
  EXPECT_EQ(extract_response_text(run, false), "Subagent ID: s\n\nBegin.\nTool result: a\nb\nfine");
  EXPECT_EQ(extract_response_text(run, true), "fine");
  EXPECT_EQ(extract_response_text({run[1]}, true), "No text content in last message");
  EXPECT_EQ(extract_response_text({}, true), "No text content in last message");

  const Message notice = Message::assistant().with_text(MAX_TURNS_NOTICE);
  EXPECT_EQ(failure_reason({}), "stopped without final output");
  EXPECT_EQ(failure_reason({run[1]}), "stopped without final output");
  EXPECT_EQ(failure_reason({run[4]}), "fine");
  EXPECT_EQ(failure_reason({run[1], notice}), "max turns reached");
  EXPECT_EQ(failure_reason({run[4], run[1], notice}), "max turns reached; last response: fine");
}

// ---- foreground subagents ----

class ForegroundTest : public SubagentTest {
 protected:
  // A subagent session with everything the rebuild needs but a provider
  // that exists.
  session::Session stored_foreground(std::string provider_name = "no-such-provider") {
    session::ExtensionData data;
    EXPECT_TRUE(session::EnabledExtensionsState(std::vector<config::ExtensionConfig>{}).to_extension_data(data));
    auto updated = sessions->update(sub.id)
                       .recipe(base::Json{{"instructions", "x"}, {"settings", {{"max_turns", 3}}}})
                       .provider_name(std::move(provider_name))
                       .model_config(provider_types::ModelConfig("m"))
                       .extension_data(std::move(data))
                       .apply({});
    EXPECT_TRUE(updated);
    return stored(sub.id);
  }

  ForegroundSubagentOutcome run_runner() {
    return ForegroundSubagentRunner(sessions, std::nullopt, stored(sub.id), base::CancellationToken()).run();
  }
};

TEST_F(ForegroundTest, TheFirstMissingStoredItemEndsTheRebuild) {
  const std::string id = sub.id;
  auto fails_with = [&](const session::Session& s, const std::string& text) {
    auto built = from_foreground_subagent_session(sessions, s, std::nullopt);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), text);
  };
  fails_with(stored(session.id), "Session " + session.id + " is not a subagent");
  fails_with(stored(id), "Subagent " + id + " has no saved recipe");
  auto s = stored_foreground();
  s.recipe = base::Json{{"settings", base::Json::object()}};
  fails_with(s, "Subagent " + id + " has no saved turn limit");
  s = stored_foreground();
  s.provider_name.reset();
  fails_with(s, "Subagent " + id + " has no saved provider");
  s = stored_foreground();
  s.model_config.reset();
  fails_with(s, "Subagent " + id + " has no saved model");
  s = stored_foreground();
  s.extension_data = session::ExtensionData();
  fails_with(s, "Subagent " + id + " has no saved extension selection");
}

TEST_F(ForegroundTest, AStoredFinalOutputWinsOverAFailedRun) {
  stored_foreground();
  const auto failed = run_runner();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("no-such-provider"), std::string::npos) << failed.error();

  mcp::CallToolRequestParams call;
  call.name = std::string(agents::FINAL_OUTPUT_TOOL_NAME);
  call.arguments = base::Json{{"name", "x"}};
  mcp::CallToolResult accepted;
  accepted.content = {text_item(std::string(agents::FINAL_OUTPUT_CONTINUATION_MESSAGE))};
  ASSERT_TRUE(sessions->add_message(sub.id, Message::assistant().with_tool_request("f1", call), {}));
  ASSERT_TRUE(sessions->add_message(sub.id, Message::user().with_tool_response("f1", accepted), {}));
  EXPECT_EQ(run_runner(), ForegroundSubagentOutcome(R"({"name":"x"})"));
}

TEST_F(ForegroundTest, CancellingRecordsThePendingSubagentsOnce) {
  mcp::CallToolResult started;
  started.content = {text_item("started")};
  auto announce = [&](std::string call_id, std::string id) {
    Message m = Message::user();
    m.content.push_back(conversation::MessageContentBlock::tool_response_with_metadata(
        std::move(call_id), started, base::Json{{"foreground_subagent", true}, {"subagent_session_id", id}}));
    ASSERT_TRUE(sessions->add_message(session.id, m, {}));
  };
  announce("c1", "sub-a");
  turn::cancel_foreground_subagents(*agent, session.id);
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto* cancelled = messages.back().metadata.operation_note("foreground_subagent", "cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, base::Json::array({"sub-a"}));
  EXPECT_NE(messages.back().as_concat_text().find("sub-a"), std::string::npos);

  // Nothing pending any more: nothing is written.
  turn::cancel_foreground_subagents(*agent, session.id);
  EXPECT_EQ(stored_messages().size(), 2u);
  // An unknown parent is only logged.
  turn::cancel_foreground_subagents(*agent, "no-such-session");
}

}  // namespace
}  // namespace nuvex::turn::testing_support

namespace nuvex::turn::testing_support {
namespace {

// Without a state-machine engine the classic loop carries the stored
// conversation on to its end; a registered engine gets the turn instead.
TEST_F(ForegroundTest, AStoredConversationRunsToItsEnd) {
  ASSERT_TRUE(
      sessions->update(sub.id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({}));
  ASSERT_TRUE(sessions->add_message(sub.id, Message::user().with_text("Subagent ID: x\n\nBegin."), {}));
  script({{text_chunk("a1", "done")}});
  const types::SessionConfig config{sub.id, std::nullopt, 3, std::nullopt};
  auto stream = turn::stream_state_machine_session(*agent, config, base::CancellationToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // One turn of a session at a time.
  EXPECT_FALSE(turn::stream_state_machine_session(*agent, config, base::CancellationToken()).has_value());
  for (const auto& item : drain(*stream)) EXPECT_TRUE(item.has_value()) << item.error().message();
  auto full = sessions->get_session(sub.id, true, {});
  ASSERT_TRUE(full && full->conversation);
  EXPECT_EQ(failure_reason(full->conversation->messages()), "done");
  EXPECT_EQ(provider->calls().at(0).session_id, sub.id);

  struct CountingEngine : seam::Engine {
    base::Result<turn_types::AgentEventStream> stream_state_machine_turn(std::shared_ptr<Agent>, TurnContext turn,
                                                                         const types::SessionConfig& c,
                                                                         base::CancellationToken,
                                                                         ActiveTurnGuard) override {
      // The run starts from the row the context read.
      EXPECT_EQ(turn.session.id, c.id);
      ids.push_back(c.id);
      return turn_types::AgentEventStream::from_vector({});
    }
    std::vector<std::string> ids;
  };
  auto engine = std::make_shared<CountingEngine>();
  seam::register_engine(engine);
  auto via_engine = turn::stream_state_machine_session(*agent, config, base::CancellationToken());
  seam::register_engine(nullptr);
  ASSERT_TRUE(via_engine.has_value());
  EXPECT_TRUE(drain(*via_engine).empty());
  EXPECT_EQ(engine->ids, std::vector<std::string>{sub.id});
  EXPECT_EQ(provider->calls().size(), 1u);
}

}  // namespace
}  // namespace nuvex::turn::testing_support

namespace nuvex::turn::testing_support {
namespace {

struct ForegroundCase {
  std::string name;
  int max_turns;
  std::size_t model_calls;
  std::string outcome;
};

// A subagent stored as the delegate leaves it, with the openai provider
// against a loopback Chat Completions server and the echo server as its one
// extension. The model first says "Let me echo." and calls the echo tool,
// then answers "All done.".
class ForegroundRun : public ForegroundTest, public ::testing::WithParamInterface<ForegroundCase> {
 protected:
  static void SetUpTestSuite() { builtin_extension::register_builtin_extensions({{"toy", fakes::spawn_echo_server}}); }

  ForegroundRun()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          if (req.path != "/v1/chat/completions") return void(res.status = 404);
          res.set_content(calls_++ == 0 ? echo_call() : fakes::chat_event("All done.") + fakes::kChatEnd,
                          "text/event-stream");
        }) {}

  static std::string echo_call() {
    const base::Json call = {{"index", 0},
                             {"id", "call_1"},
                             {"type", "function"},
                             {"function", {{"name", "toy__echo"}, {"arguments", R"({"text":"hi"})"}}}};
    auto event = [](base::Json delta, base::Json finish = nullptr) {
      base::Json choice = {{"index", 0}, {"delta", std::move(delta)}};
      if (!finish.is_null()) choice["finish_reason"] = std::move(finish);
      return "data: " + base::Json{{"id", "c0"}, {"model", "gpt-4o"}, {"choices", {choice}}}.dump() + "\n\n";
    };
    return event({{"role", "assistant"}, {"content", "Let me echo."}}) +
           event({{"tool_calls", base::Json::array({call})}}) + event(base::Json::object(), "tool_calls") +
           fakes::kChatEnd;
  }

  std::vector<fakes::SeenRequest> model_calls() {
    auto seen = server_.seen();
    std::erase_if(seen, [](const auto& r) { return r.path != "/v1/chat/completions"; });
    return seen;
  }

  std::atomic<int> calls_ = 0;
  testing::ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  fakes::RecordingServer server_;
  testing::ScopedEnv host_{"OPENAI_HOST", server_.origin().c_str()};
};

TEST_P(ForegroundRun, TheRebuiltSubagentRunsItsStoredConversationToTheEnd) {
  const ForegroundCase& c = GetParam();
  session::ExtensionData data;
  ASSERT_TRUE(session::EnabledExtensionsState(
                  std::vector<config::ExtensionConfig>{config::ExtensionConfig::Builtin{.name = "toy"}})
                  .to_extension_data(data));
  ASSERT_TRUE(sessions->update(sub.id)
                  .recipe(base::Json{{"instructions", "Answer briefly."}, {"settings", {{"max_turns", c.max_turns}}}})
                  .provider_name("openai")
                  .model_config(provider_types::ModelConfig("gpt-4o"))
                  .extension_data(std::move(data))
                  .apply({}));
  const std::string begin = "Subagent ID: " + sub.id + "\n\nBegin.";
  ASSERT_TRUE(sessions->add_message(sub.id, Message::user().with_text(begin), {}));

  // Without a final-output tool the run can only end with its last answer,
  // which the runner reports as the reason it has no final output.
  EXPECT_EQ(run_runner(), ForegroundSubagentOutcome(std::unexpected(c.outcome)));

  const auto seen = model_calls();
  ASSERT_EQ(seen.size(), c.model_calls);
  const auto& first = seen[0].json;
  EXPECT_EQ(first["model"], "gpt-4o");
  const std::string system = first["messages"][0].value("content", "");
  EXPECT_NE(system.find("The maximum number of turns to respond is " + std::to_string(c.max_turns) + "."),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("Answer briefly."), std::string::npos) << system;
  const std::string quoted = base::Json(begin).dump();
  EXPECT_NE(first.dump().find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << first.dump();
  std::vector<std::string> tools;
  for (const auto& tool : first["tools"]) tools.push_back(tool["function"]["name"]);
  EXPECT_NE(std::ranges::find(tools, "toy__echo"), tools.end()) << first["tools"].dump();

  // Everything the run did is in the subagent's own session: the tool ran
  // through the stored extension, and the parent session is untouched.
  auto full = sessions->get_session(sub.id, true, {});
  ASSERT_TRUE(full && full->conversation);
  const auto& messages = full->conversation->messages();
  EXPECT_EQ(messages.front().as_concat_text(), begin);
  std::string echoed;
  for (const auto& m : messages)
    for (const auto& block : m.content)
      if (const auto* response = block.as<conversation::ToolResponse>(); response && response->tool_result)
        for (const auto& part : response->tool_result->content)
          if (const auto* text = std::get_if<mcp::TextContent>(&part)) echoed += text->text;
  EXPECT_EQ(echoed, "echo: hi");
  EXPECT_EQ(failure_reason(messages), c.outcome);
  EXPECT_EQ(full->provider_name, "openai");
  EXPECT_TRUE(stored_messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ForegroundRun,
                         ::testing::Values(ForegroundCase{"Answered", 3, 2, "All done."},
                                           ForegroundCase{"TurnLimit", 1, 1,
                                                          "max turns reached; last response: Let me echo."}),
                         [](const ::testing::TestParamInfo<ForegroundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvex::turn::testing_support
