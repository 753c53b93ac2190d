// The compaction operation over a real session store: when it compacts on
// its own, how it recovers from a refused model call, its two commands and
// the remaining-budget note. Whole turns go through the driver with the
// engine's inference runner after it, on one scripted provider.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "agent_engine/session_run.hpp"
#include "core/context_management/context_tokens.hpp"
#include "core/turn/machine/compaction.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/request_preparer.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/tool_pair_compaction.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/persist_fixture.hpp"
#include "fakes/scripted_provider.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::SystemNotificationType;
using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;
using turn_types::AgentEvent;

constexpr std::string_view kSummaryRequest = "Please summarize the conversation history provided in the system prompt.";

ScriptedProvider::Reply text_reply(std::string text, std::int32_t input = 100) {
  return std::vector<MessageStreamItem>{
      MessageStreamChunk(Message::assistant().with_text(std::move(text)),
                         conversation::ProviderUsage("gpt-4o", conversation::Usage{input, 20, input + 20, {}, {}}))};
}

ScriptedProvider::Reply refusal(ProviderError error) { return ScriptedProvider::Reply(std::unexpected(error)); }

// A notification's type and text, or a plain message's text.
std::string describe(const Message& message) {
  for (const auto& block : message.content) {
    if (const auto* n = block.as<conversation::SystemNotificationContent>())
      return std::string(n->notification_type == SystemNotificationType::InlineMessage ? "inline: " : "thinking: ") +
             n->msg;
    if (const auto* e = block.as<conversation::ErrorContent>()) return "error: " + e->message;
  }
  return message.as_concat_text();
}

class CompactionTest : public turn::testing_support::PersistTest {
 protected:
  CompactionTest() : session(new_session()) {
    provider->policy = ScriptedProvider::fast_policy(0);
    previous_sink_ = inference::set_chat_span_sink([this](const inference::ChatSpan& span) { spans.push_back(span); });
  }
  ~CompactionTest() override { inference::set_chat_span_sink(std::move(previous_sink_)); }

  void store(Message message) {
    auto added = sessions->add_message(session.id, std::move(message), {});
    ASSERT_TRUE(added) << added.error().full_message();
  }
  void record_total(std::int32_t total) {
    auto updated = sessions->update(session.id).usage(conversation::Usage{total, 0, total, {}, {}}).apply({});
    ASSERT_TRUE(updated) << updated.error().full_message();
  }
  session::Session load() {
    auto loaded = SessionManagerLoader(sessions).load(session.id);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    return loaded ? *loaded : session;
  }

  std::shared_ptr<CompactionOperation> operation(std::size_t limit = 200000, double threshold = 0.8) {
    return std::make_shared<CompactionOperation>(provider, provider_types::ModelConfig("gpt-4o"), limit, threshold);
  }

  // Asks `ask` on the stored session, stores its answer and keeps its events.
  template <class Ask>
  NuvexOperationResult answer(Ask ask) {
    auto current = load();
    auto result = ask(current, *current.conversation, channel.emitter);
    EXPECT_TRUE(result) << result.error().full_message();
    if (!result) return std::nullopt;
    if (*result) {
      auto applied = SessionManagerEffectHandler(sessions).apply_effects(current, (*result)->effects, channel.emitter);
      EXPECT_TRUE(applied) << applied.error().full_message();
    }
    return *result;
  }
  NuvexOperationResult run(CompactionOperation& op) {
    return answer([&](auto& s, auto& c, auto& e) { return op.run(s, c, e); });
  }
  NuvexOperationResult command(CompactionOperation& op, std::string_view name, std::string_view args = "") {
    return answer([&](auto& s, auto& c, auto& e) { return op.run_command(name, args, s, c, e); });
  }

  // A whole turn: the operation, then the inference step; with the
  // product's adapter and preparer when `product`, else the engine's own.
  void turn(std::shared_ptr<CompactionOperation> op, bool product = false) {
    auto runner = product
                      ? std::make_shared<NuvexInferenceRunner>(
                            std::make_shared<NuvexInferenceProvider>(provider), provider_types::ModelConfig("gpt-4o"),
                            std::make_shared<NuvexInferenceRequestPreparer>(
                                agent, agent->confirmation_coordinator()->session(session.id), 200000))
                      : std::make_shared<NuvexInferenceRunner>(provider, provider_types::ModelConfig("gpt-4o"));
    std::vector<NuvexStep> steps{NuvexStep::operation(std::move(op)), NuvexStep::inference(std::move(runner))};
    NuvexStateMachine machine(std::move(steps), {});
    SessionManagerLoader loader(sessions);
    SessionManagerEffectHandler handler(sessions);
    auto done = session_context::with_session_id(session.id, [&] {
      return agent_engine::run_session<session::Session, NuvexEffect>(machine, loader, handler, session.id,
                                                                      channel.emitter);
    });
    ASSERT_TRUE(done) << done.error().full_message();
  }

  std::vector<AgentEvent> events() {
    std::vector<AgentEvent> out;
    while (auto event = channel.receiver.try_recv()) out.push_back(std::move(*event));
    return out;
  }
  // Every message event described, "replaced N" for a replaced conversation.
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      if (const auto* m = std::get_if<turn_types::MessageEvent>(&event)) out.push_back(describe(m->message));
      if (const auto* r = std::get_if<turn_types::ConversationReplaced>(&event))
        out.push_back("replaced " + std::to_string(r->conversation.size()));
    }
    return out;
  }
  std::size_t summary_requests() {
    std::size_t count = 0;
    for (const auto& call : provider->calls())
      count += !call.messages.empty() && call.messages.back().as_concat_text() == kSummaryRequest;
    return count;
  }

  session::Session session;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  agent_engine::EventChannel channel = agent_engine::make_event_channel({}, 512);
  std::vector<inference::ChatSpan> spans;

 private:
  inference::ChatSpanSink previous_sink_;
};

TEST_F(CompactionTest, OverTheThresholdTheConversationIsSummarisedBeforeTheAnswer) {
  store(Message::user().with_text("earlier question").with_id("msg_1"));
  store(Message::assistant().with_text("earlier answer").with_id("msg_2"));
  store(Message::user().with_text("next question").with_id("msg_3"));
  record_total(170000);
  provider->replies = {text_reply("the summary", 170000), text_reply("the answer")};

  turn(operation());

  // One summary, then the answer: the compacted session's size is what it
  // kept, so the second step does not compact again.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages.back().as_concat_text(), kSummaryRequest);
  EXPECT_TRUE(calls[1].messages.back().as_concat_text().ends_with("next question"))
      << calls[1].messages.back().as_concat_text();
  // The answer's request opens with the summary (one user message with the
  // question after the merge), so the model reads it.
  EXPECT_TRUE(calls[1].messages.front().as_concat_text().starts_with("the summary"))
      << calls[1].messages.front().as_concat_text();

  // The user keeps every message; the model sees the summary, the note and
  // the question again.
  const auto stored = stored_messages(session.id);
  ASSERT_GE(stored.size(), 6u);
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            "inline: Exceeded auto-compact threshold of 80%. Performing auto-compaction...",
                            "thinking: nuvex is compacting the conversation...",
                            "inline: Compaction complete",
                            "replaced " + std::to_string(stored.size() - 1),
                            "the answer",
                        }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(stored[i].metadata.user_visible) << i;
    EXPECT_FALSE(stored[i].metadata.agent_visible) << i;
  }
  EXPECT_EQ(stored.back().as_concat_text(), "the answer");
  EXPECT_EQ(rows(fmt::format("SELECT is_compaction FROM usage_ledger WHERE session_id = '{}' ORDER BY id", session.id)),
            (std::vector<std::string>{"1", "0"}));

  ASSERT_EQ(spans.size(), 1u);  // the runner here has no span of its own
  EXPECT_EQ(spans[0].purpose, "compaction");
  EXPECT_EQ(spans[0].session_id, session.id);
  EXPECT_FALSE(spans[0].error_type);
}

// Servers reuse response ids: a summary that came back with the id of a
// stored reply is still stored as a message of its own.
TEST_F(CompactionTest, ASummaryCarryingAStoredRepliesIdIsStoredAsANewMessage) {
  store(Message::user().with_text("earlier question").with_id("msg_1"));
  store(Message::assistant().with_text("earlier answer").with_id("c1"));
  store(Message::user().with_text("next question").with_id("msg_3"));
  record_total(170000);
  auto summary = text_reply("the summary", 170000);
  (*summary)[0]->first->id = "c1";
  provider->replies = {std::move(summary), text_reply("the answer")};

  turn(operation());

  const auto stored = stored_messages(session.id);
  const auto is_summary = [](const Message& m) { return m.as_concat_text().starts_with("the summary"); };
  ASSERT_EQ(std::ranges::count_if(stored, is_summary), 1);
  const auto summary_row = std::ranges::find_if(stored, is_summary);
  EXPECT_NE(summary_row->id, std::optional<std::string>("c1"));
  EXPECT_TRUE(summary_row->metadata.agent_visible);
  // The earlier reply stays what it was, hidden from the model.
  const auto earlier = std::ranges::find(stored, std::optional<std::string>("c1"), &Message::id);
  ASSERT_NE(earlier, stored.end());
  EXPECT_EQ(earlier->as_concat_text(), "earlier answer");
  EXPECT_FALSE(earlier->metadata.agent_visible);
  EXPECT_EQ(provider->calls().size(), 2u);
}

TEST_F(CompactionTest, TheThresholdDecidesOnlyInsideItsRangeAndWithAKnownLimit) {
  struct Case {
    std::size_t limit;
    double threshold;
    std::int32_t total;
    bool compacts;
  } cases[] = {
      {200000, 0.8, 160000, false},
      {200000, 0.8, 160001, true},
      // A limit nobody knows: every count would exceed its share, and each
      // compaction would lead to the next.
      {0, 0.8, 1, false},
      {0, 0.8, 170000, false},
      {200000, 1.0, 199999, false},
      {200000, 0.0, 190000, false},
      {200000, 1.5, 190000, false},
      {200000, -0.2, 190000, false},
      {200000, std::nan(""), 190000, false},
      {200000, 0.8, 0, false},
  };
  store(Message::user().with_text("question").with_id("msg_q"));
  provider->replies = {text_reply("summary")};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.threshold << " " << c.total);
    record_total(c.total);
    auto op = operation(c.limit, c.threshold);
    auto current = load();
    auto result = op->run(current, *current.conversation, channel.emitter);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(result->has_value(), c.compacts);
    if (*result) {
      EXPECT_FALSE((*result)->done);
      ASSERT_EQ((*result)->effects.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<CompactedConversation>((*result)->effects[0].value));
    }
  }
  EXPECT_EQ(summary_requests(), 1u);
}

TEST_F(CompactionTest, NothingIsCompactedWhileTheModelHasAnsweredOrToolsAreOpen) {
  mcp::CallToolRequestParams shell;
  shell.name = "developer__shell";
  mcp::CallToolRequestParams final_output;
  final_output.name = "recipe__final_output";
  final_output.arguments = base::Json::object();
  mcp::CallToolResult ok;
  ok.content.emplace_back(mcp::TextContent{"Final output successfully collected.", std::nullopt, std::nullopt});

  struct Case {
    const char* name;
    std::vector<Message> after_kickoff;
  } cases[] = {
      {"answered", {Message::assistant().with_text("done")}},
      {"tool open", {Message::assistant().with_tool_request("call_1", shell)}},
      {"final output given",
       {Message::assistant().with_tool_request("call_2", final_output),
        Message::user().with_tool_response("call_2", ok)}},
  };
  record_total(190000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages{Message::user().with_text("question").with_id("msg_q")};
    for (auto& m : c.after_kickoff) messages.push_back(std::move(m).with_generated_id());
    auto current = load();
    current.conversation = conversation::Conversation(std::move(messages));
    auto result = operation()->run(current, *current.conversation, channel.emitter);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_FALSE(*result);
  }
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(CompactionTest, TheContextIsTheRecordedTotalPlusTheToolResultsNoCallHasSeen) {
  mcp::CallToolRequestParams shell;
  shell.name = "developer__shell";
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::string(400, 'x'), std::nullopt, std::nullopt});
  std::vector<Message> messages{Message::user().with_text("question"),
                                Message::assistant().with_tool_request("call_1", shell),
                                Message::user().with_tool_response("call_1", result)};
  const conversation::Conversation conversation(messages);
  const auto results = context_management::count_context_tokens(std::span(messages).subspan(2));
  const auto whole = context_management::count_context_tokens(messages);
  ASSERT_TRUE(results && whole);
  ASSERT_GT(*results, 0);

  auto op = operation();
  session::Session s = session;
  s.usage.total_tokens = 150000;
  EXPECT_EQ(op->context_tokens(s, conversation), 150000 + *results);
  // After an answer the recorded total is the whole story.
  const conversation::Conversation answered(
      std::vector<Message>{Message::user().with_text("q"), Message::assistant().with_text("a")});
  EXPECT_EQ(op->context_tokens(s, answered), 150000);
  // Without a recorded total everything is counted.
  s.usage.total_tokens.reset();
  EXPECT_EQ(op->context_tokens(s, conversation), *whole);
  s.usage.total_tokens = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(op->context_tokens(s, conversation), std::numeric_limits<std::int32_t>::max());
  s.usage.total_tokens = 5;
  auto empty = op->context_tokens(s, conversation::Conversation());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot determine the role of an empty conversation");
}

TEST_F(CompactionTest, ARefusedCallIsRecoveredThreeTimesAtMostEvenWithoutALimit) {
  store(Message::user().with_text("a long question").with_id("msg_q"));
  const auto too_long = refusal(ProviderError::context_length_exceeded("prompt is too long"));
  provider->replies = {too_long, text_reply("summary 1"), too_long, text_reply("summary 2"),
                       too_long, text_reply("summary 3"), too_long};

  // The threshold and the limit play no part here; the notice still shows
  // the threshold.
  turn(operation(0, 1.0));

  const auto calls = provider->calls();
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_EQ(summary_requests(), 3u);
  for (const auto& call : calls)
    for (const auto& m : call.messages) EXPECT_FALSE(m.error_kind()) << "a refusal was sent to the model";

  std::size_t notices = 0;
  for (const auto& line : timeline())
    notices += line == "inline: Exceeded auto-compact threshold of 100%. Performing auto-compaction...";
  EXPECT_EQ(notices, 3u);

  // The last refusal is left to the operations after this one: it ends the
  // stored conversation.
  const auto stored = stored_messages(session.id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().error_kind(), conversation::MessageErrorKind::ContextLengthExceeded);
  std::size_t refusals = 0;
  for (const auto& m : stored) refusals += m.error_kind() == conversation::MessageErrorKind::ContextLengthExceeded;
  EXPECT_EQ(refusals, 4u);
}

TEST_F(CompactionTest, AFailedAutomaticCompactionEndsTheTurnAndStoresNothing) {
  store(Message::user().with_text("question").with_id("msg_q"));
  record_total(190000);
  provider->replies = {refusal(ProviderError::server_error("summary service down."))};
  const auto before = stored_messages(session.id);

  auto op = operation();
  const auto result = run(*op);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->done);
  EXPECT_TRUE(result->effects.empty());
  EXPECT_EQ(stored_messages(session.id), before);

  const auto lines = timeline();
  ASSERT_EQ(lines.size(), 3u);
  // A failed turn: an error, not an answer.
  EXPECT_EQ(lines[2],
            "error: Ran into this error trying to compact: Server error: summary service down.\n\nPlease try "
            "again or create a new session");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].error_type, "compaction_error");
}

TEST_F(CompactionTest, ClearLeavesOnlyTheCommandAndItsAnswerBothHiddenFromTheModel) {
  store(Message::user().with_text("old question").with_id("msg_old"));
  store(Message::assistant().with_text("old answer").with_id("msg_old_answer"));
  store(Message::user().with_text("/clear").with_id("msg_cmd"));
  record_total(5000);

  auto op = operation();
  // Only the exact names are this operation's.
  for (std::string_view other : {"Clear", "CLEAR", "status", "compactx"}) EXPECT_FALSE(command(*op, other));
  const auto result = command(*op, "clear", "whatever");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->done);

  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "msg_cmd");
  EXPECT_EQ(stored[1].as_concat_text(), "Conversation cleared");
  for (const auto& m : stored) {
    EXPECT_TRUE(m.metadata.user_visible);
    EXPECT_FALSE(m.metadata.agent_visible);
  }
  // The replacement holds the answer, so a front end that takes it as the
  // whole conversation still shows it.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"/clear", "Conversation cleared", "replaced 2"}));
  EXPECT_EQ(load().usage.total_tokens, 0);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_TRUE(spans.empty());
}

TEST_F(CompactionTest, CompactSummarisesEverythingOnRequestWhateverTheProviderOrThreshold) {
  store(Message::user().with_text("question").with_id("msg_q"));
  store(Message::assistant().with_text("answer").with_id("msg_a"));
  store(Message::user().with_text("/compact now please").with_id("msg_cmd"));
  provider->own_context = true;  // the commands do not ask
  provider->replies = {text_reply("summary")};

  auto op = operation(0, 5.0);
  const auto result = command(*op, "compact", "now please");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->done);
  EXPECT_EQ(summary_requests(), 1u);
  EXPECT_EQ(provider->calls().size(), 1u);

  const auto stored = stored_messages(session.id);
  ASSERT_GE(stored.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(stored[i].metadata.agent_visible) << i;
  EXPECT_TRUE(stored[2].metadata.user_visible);
  EXPECT_NE(stored[stored.size() - 2].as_concat_text().find("Your context was compacted at the user's request."),
            std::string::npos);
  EXPECT_EQ(stored.back().as_concat_text(), "Compaction complete");
  EXPECT_FALSE(stored.back().metadata.agent_visible);

  const auto lines = timeline();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/compact now please");
  EXPECT_EQ(lines[1], "Compaction complete");
  EXPECT_EQ(lines[2], "replaced " + std::to_string(stored.size()));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].purpose, "compaction");
}

TEST_F(CompactionTest, AFailedCompactShowsTheErrorToTheUserAlone) {
  store(Message::user().with_text("question").with_id("msg_q"));
  store(Message::user().with_text("/compact").with_id("msg_cmd"));
  provider->replies = {refusal(ProviderError::server_error("boom"))};

  auto op = operation();
  const auto result = command(*op, "compact");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->done);
  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].metadata.agent_visible);
  EXPECT_FALSE(stored[1].metadata.agent_visible);
  EXPECT_TRUE(stored[1].metadata.user_visible);
  EXPECT_EQ(stored[2].as_concat_text(), "Server error: boom");
  EXPECT_FALSE(stored[2].metadata.agent_visible);
  EXPECT_EQ(timeline(), (std::vector<std::string>{"/compact", "Server error: boom"}));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].error_type, "compaction_error");

  // A command message that was never stored cannot be hidden.
  provider->replies = {refusal(ProviderError::server_error("boom"))};
  const conversation::Conversation unstored(std::vector<Message>{Message::user().with_text("/compact")});
  auto no_id = op->run_command("compact", "", load(), unstored, channel.emitter);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Persisted slash command message has no id");
  auto no_kickoff = op->run_command("clear", "", load(), conversation::Conversation(), channel.emitter);
  ASSERT_FALSE(no_kickoff);
  EXPECT_EQ(no_kickoff.error().message(), "state machine conversation has no kickoff message");
}

TEST_F(CompactionTest, TheBudgetNoteAppearsFromHalfTheBudgetOn) {
  struct Case {
    std::size_t limit;
    double threshold;
    std::int32_t total;
    std::string note;  // empty: none
  } cases[] = {
      {200000, 0.8, 79999, ""},
      {200000, 0.8, 80000, "<compaction>~80k tokens remaining</compaction>"},
      {200000, 0.8, 100000, "<compaction>~60k tokens remaining</compaction>"},
      {200000, 0.8, 170000, "<compaction>~-10k tokens remaining</compaction>"},
      {200000, 1.0, 170000, ""},
      {200000, 0.0, 170000, ""},
      {0, 0.8, 170000, ""},
      {200000, 0.8, 0, ""},
      {1, 0.5, 1, ""},  // a budget below one token
  };
  store(Message::user().with_text("question").with_id("msg_q"));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.threshold << " " << c.total);
    record_total(c.total);
    auto current = load();
    auto parts = operation(c.limit, c.threshold)->moim_parts(current, *current.conversation);
    ASSERT_TRUE(parts) << parts.error().full_message();
    EXPECT_EQ(*parts, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

TEST_F(CompactionTest, ToolResultsNoCallHasSeenCountTowardsTheBudgetNote) {
  mcp::CallToolRequestParams shell;
  shell.name = "developer__shell";
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::string(4000, 'x'), std::nullopt, std::nullopt});
  std::vector<Message> messages{Message::user().with_text("question"),
                                Message::assistant().with_tool_request("call_1", shell),
                                Message::user().with_tool_response("call_1", result)};
  const auto results = context_management::count_context_tokens(std::span(messages).subspan(2));
  ASSERT_TRUE(results);
  ASSERT_GT(*results, 0);
  const conversation::Conversation conversation(messages);
  // A budget of 160,000 tokens: the note shows from 80,000 on.
  struct Case {
    std::int32_t total;
    std::string note;
  } cases[] = {
      {80000 - *results, "<compaction>~80k tokens remaining</compaction>"},
      {80000 - *results - 1, ""},
      {1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    session::Session s = session;
    s.usage.total_tokens = c.total;
    auto parts = operation(200000, 0.8)->moim_parts(s, conversation);
    ASSERT_TRUE(parts) << parts.error().full_message();
    EXPECT_EQ(*parts, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

TEST_F(CompactionTest, AProviderThatKeepsItsOwnContextIsLeftAlone) {
  store(Message::user().with_text("question").with_id("msg_q"));
  record_total(199000);
  provider->own_context = true;
  auto op = operation();
  auto current = load();
  auto result = op->run(current, *current.conversation, channel.emitter);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto parts = op->moim_parts(current, *current.conversation);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(CompactionTest, OnceTheTurnIsCancelledNeitherCompactionRunsNorAnswers) {
  store(Message::user().with_text("question").with_id("msg_q"));
  record_total(199000);
  provider->replies = {text_reply("summary")};
  base::CancellationToken token;
  token.cancel();
  std::vector<NuvexStep> steps{NuvexStep::operation(operation()),
                               NuvexStep::operation(std::make_shared<ToolPairCompactionOperation>(
                                   provider_types::ModelConfig("gpt-4o"), provider, 0, true))};
  NuvexStateMachine machine(std::move(steps), token);
  auto current = load();
  auto answer = machine.step(current, channel.emitter);
  ASSERT_TRUE(answer) << answer.error().full_message();
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_TRUE(timeline().empty());
}

TEST_F(CompactionTest, TheBudgetNoteReachesTheModelInTheTurnContext) {
  store(Message::user().with_text("question").with_id("msg_q"));
  record_total(100000);
  provider->replies = {text_reply("the answer")};

  turn(operation(), true);

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string sent;
  for (const auto& m : calls[0].messages) sent += m.as_concat_text();
  EXPECT_NE(sent.find("<compaction>~60k tokens remaining</compaction>"), std::string::npos) << sent;
}

}  // namespace
}  // namespace nuvex::turn::machine
