// Ctrl-C during a reply, and the repair of a conversation whose turn was
// cut off.

#include <atomic>
#include <csignal>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "base/interrupt.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

using conversation::Role;

constexpr std::string_view kQuestion = "Yes — what would you like me to do?";

// Presses Ctrl-C once `ready` holds: by default once the model call hangs.
class CtrlC {
 public:
  explicit CtrlC(const fakes::ScriptedOpenAiServer& server)
      : CtrlC(std::function<bool()>([&server] { return server.holding().is_cancelled(); })) {}
  explicit CtrlC(std::function<bool()> ready)
      : thread_([this, ready = std::move(ready)] {
          while (!done_ && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!done_) ::kill(::getpid(), SIGINT);
        }) {}
  ~CtrlC() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST_F(ReplyTest, CtrlCDuringAHangingReplyCancelsItAndRepairsTheConversation) {
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "headless");
    start({OpenAiReply::hanging()});
    CaptureFd out(STDOUT_FILENO);
    base::Result<void> result;
    // What waits deep in the reply with no token of the reply's (a plugin's
    // automatic update in the skill search) is cut short as well.
    const base::CancellationToken deep = base::next_interrupt_token();
    {
      CtrlC press(*server);
      result = cli->process_message(Message::user().with_text("wait for it"), base::CancellationToken(), interactive);
    }
    const std::string printed = out.take();
    EXPECT_TRUE(deep.is_cancelled());
    EXPECT_FALSE(base::next_interrupt_token().is_cancelled()) << "the next interrupt gets a token of its own";

    // Only a run nobody watches fails; a person just gets the prompt back.
    if (interactive) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Headless run interrupted");
    }
    // At the terminal the unanswered prompt is gone and the question closes
    // the turn. A headless run's output gets no question the model never
    // asked: the turn stays as it was stored, the prompt last.
    ASSERT_EQ(cli->messages().size(), 1u);
    const Message& last = cli->messages().messages()[0];
    if (interactive) {
      EXPECT_EQ(last.role, Role::Assistant);
      EXPECT_EQ(last.as_concat_text(), kQuestion);
      EXPECT_NE(printed.find(kQuestion), std::string::npos) << printed;
    } else {
      EXPECT_EQ(last.role, Role::User);
      EXPECT_EQ(last.as_concat_text(), "wait for it");
      EXPECT_EQ(printed.find(kQuestion), std::string::npos) << printed;
    }
    EXPECT_EQ(cli->completion_cache()->read([](const CompletionCache& c) { return c.hint_state; }),
              HintState::Interrupted);
  }
}

// The agent builds each turn from the store: a repair kept only on screen
// would leave the model with calls it never heard the end of.
TEST_F(ReplyTest, CtrlCDuringTwoRunningToolCallsTellsTheNextModelCallOfTheCut) {
  mcp_script.set(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
      "inputSchema": {"type": "object", "properties": {}}}], "calls": {"echo": {"delay_ms": 60000}}})"));
  start({OpenAiReply::tool_calls({{{"call_a", "fake__echo", "{}"}}, {{"call_b", "fake__echo", "{}"}}}),
         OpenAiReply::text("Sure.")});
  add_fake_extension();
  {
    CaptureFd out(STDOUT_FILENO);
    CtrlC press([this] { return tool_calls_received().size() == 2; });
    auto result = cli->process_message(Message::user().with_text("do two things"), base::CancellationToken(), true);
    ASSERT_TRUE(result) << result.error().message();
  }
  {
    CaptureFd out(STDOUT_FILENO);
    auto result = cli->process_message(Message::user().with_text("only the first"), base::CancellationToken(), true);
    ASSERT_TRUE(result) << result.error().message();
  }

  auto calls = server->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> roles;
  std::vector<std::string> answered;
  std::string question;
  for (const auto& m : calls[1].json["messages"]) {
    const std::string role = m["role"];
    if (role == "system") continue;
    roles.push_back(role);
    if (role == "tool") {
      answered.push_back(m["tool_call_id"]);
      EXPECT_NE(m.dump().find("Interrupted by the user to make a correction"), std::string::npos) << m.dump();
    }
    if (role == "assistant" && m.contains("content") && m["content"].is_string()) question = m["content"];
  }
  std::erase_if(roles, [](const std::string& r) { return r == "user"; });
  EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "tool", "tool", "assistant"}));
  EXPECT_EQ(answered, (std::vector<std::string>{"call_a", "call_b"}));
  EXPECT_EQ(question, kQuestion);
  EXPECT_EQ(calls[1].json["messages"].back()["role"], "user");
  EXPECT_NE(calls[1].json["messages"].back().dump().find("only the first"), std::string::npos);
}

class Repair : public ReplyTest {
 protected:
  void SetUp() override { start({}); }

  void set(std::vector<Message> messages) { cli->messages() = conversation::Conversation(std::move(messages)); }

  static Message pending_calls() {
    mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    call.arguments = base::Json::object();
    return Message::assistant().with_tool_request("call_a", call).with_tool_request("call_b", call);
  }
};

TEST_F(Repair, PendingToolCallsGetOneErrorResponseEachWithTheReasonOfTheCut) {
  struct Case {
    bool interrupted;
    std::string reason;
  };
  for (const auto& c : {Case{true, "Interrupted by the user to make a correction"},
                        Case{false, "An uncaught error happened during tool use"}}) {
    SCOPED_TRACE(c.reason);
    set({Message::user().with_text("do two things"), pending_calls()});
    {
      cli->completion_cache()->write([](CompletionCache& c) { c.hint_state = HintState::Normal; });
    }
    CaptureFd out(STDOUT_FILENO);
    cli->handle_interrupted_messages(c.interrupted);
    const std::string printed = out.take();

    const auto& messages = cli->messages().messages();
    ASSERT_EQ(messages.size(), 4u);
    const auto& responses = messages[2];
    EXPECT_EQ(responses.role, Role::User);
    ASSERT_EQ(responses.content.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& block : responses.content) {
      const auto* response = block.as<conversation::ToolResponse>();
      ASSERT_NE(response, nullptr);
      ids.push_back(response->id);
      ASSERT_FALSE(response->tool_result);
      EXPECT_EQ(response->tool_result.error().code, -32603);
      EXPECT_EQ(response->tool_result.error().message, c.reason);
      EXPECT_FALSE(response->tool_result.error().data);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"call_a", "call_b"}));
    EXPECT_EQ(messages[3].role, Role::Assistant);
    EXPECT_EQ(messages[3].as_concat_text(), kQuestion);
    EXPECT_NE(printed.find(kQuestion), std::string::npos);
    EXPECT_EQ(cli->completion_cache()->read([](const CompletionCache& cache) { return cache.hint_state; }),
              c.interrupted ? HintState::Interrupted : HintState::Normal);
  }
}

TEST_F(Repair, WithoutPendingCallsTheTurnIsClosedAfterItsLastAnsweredPart) {
  Message context = Message::user().with_text("<turn context>");
  context.metadata.turn_context = true;
  Message answered = Message::user().with_tool_response("call_a", mcp::CallToolResult{});
  Message answer = Message::assistant().with_text("done");
  struct Case {
    const char* name;
    std::vector<Message> before;
    std::vector<std::string> after;  // texts, "<tool>" for a tool response
  };
  const std::string q(kQuestion);
  const std::vector<Case> cases = {
      {"unanswered prompt goes", {answer, Message::user().with_text("again")}, {"done", q}},
      {"turn context goes with it", {Message::user().with_text("hi"), context}, {q}},
      {"answered tool call stays", {pending_calls(), answered}, {"", "<tool>", q}},
      {"finished answer is left alone", {Message::user().with_text("hi"), answer}, {"hi", "done"}},
      {"empty conversation", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.before);
    CaptureFd out(STDOUT_FILENO);
    cli->handle_interrupted_messages(true);
    out.take();
    std::vector<std::string> texts;
    for (const auto& m : cli->messages()) texts.push_back(m.is_tool_response() ? "<tool>" : m.as_concat_text());
    EXPECT_EQ(texts, c.after);
  }
}

// A turn whose prompt never reached the store (another process's turn had
// the session, or the store refused the write) has nothing to close: the
// prompt leaves the screen, and nothing is stored or asked.
TEST_F(Repair, ATurnThatStoredNothingStoresAndAsksNothing) {
  Message prompt = Message::user().with_text("refused").with_generated_id();
  set({Message::assistant().with_text("done"), prompt});
  CaptureFd out(STDOUT_FILENO);
  cli->handle_interrupted_messages(false, prompt.id);
  const std::string printed = out.take();
  std::vector<std::string> texts;
  for (const auto& m : cli->messages()) texts.push_back(m.as_concat_text());
  EXPECT_EQ(texts, std::vector<std::string>{"done"});
  EXPECT_EQ(printed.find(kQuestion), std::string::npos) << printed;
  auto stored = agent->sessions()->get_session(session.id, true, {});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(!stored->conversation || stored->conversation->size() == 0);
}

TEST_F(Repair, AnEmptyConversationIsRefusedBeforeTheAgentIsAsked) {
  set({});
  auto result = cli->process_agent_response(false, base::CancellationToken());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No user message");
  EXPECT_TRUE(server->calls().empty());
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
