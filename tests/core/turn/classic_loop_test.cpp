// The classic loop with a scripted provider: what a turn yields, what it
// stores, and how it ends.

#include <sqlite3.h>

#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using turn_types::MessageEvent;
using turn_types::MessageUsageEvent;
using turn_types::UsageUpdate;

class LedgerLoopTest : public LoopTest {
 protected:
  int ledger_rows() { return ledger_rows_in(sessions->storage()->database_path()); }
};

TEST_F(LedgerLoopTest, ATextAnswerStreamsChunkByChunkAndIsStoredAsOneMessage) {
  script({{text_chunk("a1", "Hel"), text_chunk("a1", "lo"), usage_item(3, 2)}});
  const auto items = run("hi");
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(message_texts(items), (std::vector<std::string>{"Hel", "lo"}));
  const auto& first = std::get<MessageEvent>(*items[0]).message;
  EXPECT_EQ(first.id, "a1");
  EXPECT_EQ(first.metadata.inference->provider, "scripted");
  EXPECT_EQ(first.metadata.inference->requested_model, "m");
  EXPECT_EQ(std::get<UsageUpdate>(*items[2]).usage.usage.output_tokens, 2);
  const auto& usage = std::get<MessageUsageEvent>(*items[3]);
  EXPECT_EQ(usage.message_id, "a1");
  EXPECT_EQ(usage.usage.total_tokens, 5);

  // The user's message, the turn context block, the answer.
  const auto all = stored_messages(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1].metadata.turn_context);
  EXPECT_FALSE(all[1].metadata.user_visible);
  EXPECT_TRUE(all[1].as_concat_text().starts_with("<turn-context>"));
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].as_concat_text(), "hi");
  EXPECT_EQ(stored[1].as_concat_text(), "Hello");
  EXPECT_EQ(stored[1].id, "a1");
  ASSERT_TRUE(stored[1].metadata.usage);
  EXPECT_EQ(stored[1].metadata.usage->output_tokens, 2);
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(provider->calls()[0].session_id, session.id);
  EXPECT_EQ(ledger_rows(), 1);
}

TEST_F(LedgerLoopTest, UsageYieldedBeforeTheStreamIsDroppedIsBookedWithoutTheAnswer) {
  script({{usage_item(3, 2), text_chunk("a1", "late")}});
  {
    auto stream = turn::reply(*agent, Message::user().with_text("hi"), turn_config());
    ASSERT_TRUE(stream);
    auto item = stream->next();
    ASSERT_TRUE(item && item->has_value());
    ASSERT_TRUE(std::holds_alternative<UsageUpdate>(**item));
  }
  EXPECT_EQ(ledger_rows(), 1);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].as_concat_text(), "hi");
}

// The consumer leaves in the middle of a tool call: the loop stops at its
// next send, the call's request and response are not stored and no second
// model call is made; only the usage already announced is booked.
TEST_F(LedgerLoopTest, AStreamDroppedDuringAToolCallStoresNoneOfIt) {
  // The usage comes first, so it is announced before the call is.
  script({{usage_item(3, 2), tool_call_chunk("a1", "call_1", "nothing__here")}, {text_chunk("a2", "done")}});
  {
    auto stream = turn::reply(*agent, Message::user().with_text("hi"), turn_config());
    ASSERT_TRUE(stream);
    auto usage = stream->next();
    ASSERT_TRUE(usage && usage->has_value());
    EXPECT_TRUE(std::holds_alternative<UsageUpdate>(**usage));
    auto call = stream->next();
    ASSERT_TRUE(call && call->has_value());
    EXPECT_TRUE(std::holds_alternative<MessageEvent>(**call));
  }
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].as_concat_text(), "hi");
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(ledger_rows(), 1);
}

TEST_F(LoopTest, TheTurnLimitEndsATurnOfToolCallsWithItsText) {
  script({{tool_call_chunk("a1", "call_1", "nothing__here")}});
  auto config = turn_config();
  config.max_turns = 2;
  const auto items = run("go", config);
  EXPECT_EQ(provider->calls().size(), 2u);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(message_texts(items).back(),
            "I've reached the maximum number of actions I can do without user input. Would you like me to continue?");
  // Each call's request and its answer are stored; the limit's text is not.
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_TRUE(stored[1].is_tool_call());
  EXPECT_TRUE(stored[2].is_tool_response());
  EXPECT_TRUE(stored[4].is_tool_response());
}

TEST_F(LoopTest, EmptyAnswersAreRetriedThreeTimesWithoutCountingThenTheTurnEnds) {
  script({{usage_item(1, 0)}});
  auto config = turn_config();
  config.max_turns = 1;  // retries are not counted against it
  const auto items = run("hi", config);
  EXPECT_EQ(provider->calls().size(), 4u);
  // The turn ends in an error the user sees; nothing is stored as if the
  // model had said it.
  std::vector<Message> shown;
  for (const auto& item : items)
    if (item)
      if (const auto* m = std::get_if<MessageEvent>(&*item)) shown.push_back(m->message);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].content.size(), 1u);
  const auto* error = shown[0].content[0].as<conversation::ErrorContent>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "The model returned an empty response. Please resend your message to continue.");
  EXPECT_FALSE(shown[0].metadata.agent_visible);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].as_concat_text(), "hi");
}

TEST_F(LoopTest, ProviderErrorsBecomeMessagesWithTheirTexts) {
  struct Case {
    ProviderError error;
    std::string text;
    bool stored;
  };
  const std::vector<Case> cases = {
      {ProviderError::credits_exhausted("out", std::nullopt),
       "Please check your account with your provider to add more credits, then resend your message to continue.",
       false},
      {ProviderError::credits_exhausted("out", "https://top.up"),
       "Please add credits to your account, then resend your message to continue.", false},
      {ProviderError::refusal("not this", std::nullopt),
       "The provider refused this request.\n\nnot this\n\nPlease start a new session to continue — resending this "
       "conversation is likely to be refused again.",
       false},
      {ProviderError::refusal("not this", "violence"),
       "The provider refused this request.\n\nnot this\n\nCategory: violence\n\nPlease start a new session to "
       "continue — resending this conversation is likely to be refused again.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    session = new_session();
    ASSERT_TRUE(sessions->update(session.id)
                    .provider_name("scripted")
                    .model_config(provider_types::ModelConfig("m"))
                    .apply({}));
    provider->replies.clear();
    script({{MessageStreamItem(std::unexpected(c.error))}});
    const auto items = run("hi");
    ASSERT_FALSE(items.empty());
    for (const auto& item : items) ASSERT_TRUE(item.has_value());
    EXPECT_EQ(message_texts(items).back(), c.text);
    EXPECT_EQ(stored_messages().size(), 1u);  // the user's message only
  }
}

TEST_F(LoopTest, AnAuthenticationErrorIsStoredAndOtherErrorsAreNot) {
  script({{MessageStreamItem(std::unexpected(ProviderError::authentication("bad key")))}});
  auto items = run("hi");
  ASSERT_EQ(stored_messages().size(), 2u);
  EXPECT_EQ(stored_messages()[1].error_kind(), conversation::MessageErrorKind::Authentication);

  provider->replies.clear();
  script({{MessageStreamItem(std::unexpected(ProviderError::server_error("down")))}});
  items = run("again");
  EXPECT_EQ(stored_messages().size(), 3u);
  ASSERT_FALSE(message_texts(items).empty());
}

// A compaction that fails ends the turn with an error the user sees, not
// with an answer.
TEST_F(LoopTest, AFailedCompactionIsAnErrorBlock) {
  const auto overflow = MessageStreamItem(std::unexpected(ProviderError::context_length_exceeded("too long")));
  script({{overflow}, {MessageStreamItem(std::unexpected(ProviderError::server_error("The server broke.")))}});
  const auto items = run("hi");
  std::vector<const conversation::ErrorContent*> errors;
  for (const auto& item : items)
    if (item)
      if (const auto* m = std::get_if<MessageEvent>(&*item))
        for (const auto& block : m->message.content)
          if (const auto* error = block.as<conversation::ErrorContent>()) errors.push_back(error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->message.starts_with("Ran into this error trying to compact: ")) << errors[0]->message;
  EXPECT_TRUE(errors[0]->message.ends_with("\n\nPlease try again or create a new session")) << errors[0]->message;
  EXPECT_EQ(errors[0]->message.find(".."), std::string::npos) << errors[0]->message;
  EXPECT_EQ(stored_messages().size(), 1u);
}

TEST_F(LoopTest, AContextOverflowIsCompactedOnceAndASecondOneIsNot) {
  const auto overflow = MessageStreamItem(std::unexpected(ProviderError::context_length_exceeded("too long")));
  // The overflow, the compaction's summary, a second overflow after it.
  script({{overflow}, {text_chunk("s1", "a summary"), usage_item(5, 3)}, {overflow}});
  const auto items = run("hi");
  const auto texts = message_texts(items);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Context limit reached. Compacting to continue conversation...");
  EXPECT_EQ(texts[1], "nuvex is compacting the conversation...");
  std::size_t replaced = 0;
  for (const auto& item : items)
    if (item && std::holds_alternative<turn_types::ConversationReplaced>(*item)) ++replaced;
  EXPECT_EQ(replaced, 1u);
  // The retry after the compaction opens with the summary.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_FALSE(calls[2].messages.empty());
  EXPECT_EQ(calls[2].messages.front().role, conversation::Role::User);
  EXPECT_TRUE(calls[2].messages.front().as_concat_text().starts_with("a summary"))
      << calls[2].messages.front().as_concat_text();
  EXPECT_EQ(texts[texts.size() - 2],
            "Unable to continue: Context limit still exceeded after compaction. Try using a shorter message, a model "
            "with a larger context window, or start a new session.");
  // The turn ends there, in error: the last message is the provider's refusal.
  EXPECT_EQ(provider->calls().size(), 3u);
  const conversation::Message* last = nullptr;
  for (const auto& item : items)
    if (item)
      if (const auto* m = std::get_if<MessageEvent>(&*item)) last = &m->message;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->error_kind(), conversation::MessageErrorKind::ContextLengthExceeded);
}

TEST_F(LoopTest, ASecondTurnOfTheSessionIsRefusedWhileTheFirstRuns) {
  script({{text_chunk("a1", "one"), text_chunk("a1", "two"), text_chunk("a1", "three")}});
  auto first = turn::reply(*agent, Message::user().with_text("first"), turn_config());
  ASSERT_TRUE(first);
  auto second = turn::reply(*agent, Message::user().with_text("second"), turn_config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "session already has an active turn");
  EXPECT_TRUE(agent->has_active_turn(session.id));
  drain(*first);
  EXPECT_FALSE(agent->has_active_turn(session.id));
  // Another session is not held up.
  auto other = new_session();
  ASSERT_TRUE(sessions->update(other.id).model_config(provider_types::ModelConfig("m")).apply({}));
  auto third =
      turn::reply(*agent, Message::user().with_text("third"), {other.id, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(third);
  drain(*third);
  EXPECT_TRUE(turn::reply(*agent, Message::user().with_text("again"), turn_config()).has_value());
}

TEST_F(LoopTest, DroppingTheStreamFreesTheSession) {
  script({{text_chunk("a1", "one"), text_chunk("a1", "two")}});
  {
    auto first = turn::reply(*agent, Message::user().with_text("first"), turn_config());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next());
  }
  EXPECT_TRUE(turn::reply(*agent, Message::user().with_text("second"), turn_config()).has_value());
}

TEST_F(LoopTest, SteeringMessagesAreTakenInAfterTheFirstAnswerInOrder) {
  script({{tool_call_chunk("a1", "call_1", "nothing__here")}, {text_chunk("a2", "done")}});
  auto stream = turn::reply(*agent, Message::user().with_text("go"), turn_config());
  ASSERT_TRUE(stream);
  agent->steer(session.id, Message::user().with_text("also A"));
  agent->steer(session.id, Message::user().with_text("also B"));
  const auto items = drain(*stream);
  const auto texts = message_texts(items);
  const auto a = std::ranges::find(texts, "also A");
  ASSERT_NE(a, texts.end());
  ASSERT_NE(a + 1, texts.end());
  EXPECT_EQ(*(a + 1), "also B");
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Consecutive user messages reach the model merged, in queue order.
  EXPECT_EQ(calls[1].messages.back().as_concat_text(), "also A\nalso B");
  EXPECT_FALSE(agent->has_pending_steers(session.id));
  bool stored_steer = false;
  for (const auto& m : stored_messages()) stored_steer |= m.metadata.steer && m.as_concat_text() == "also A";
  EXPECT_TRUE(stored_steer);
  EXPECT_FALSE(agent->has_pending_steers("never-steered"));
}

TEST_F(LoopTest, AGoalIsRecalledOnceThenCleared) {
  agent->set_goal(std::string("ship it"));
  script({{text_chunk("a1", "done")}});
  const auto items = run("work");
  EXPECT_EQ(provider->calls().size(), 2u);
  const auto texts = message_texts(items);
  EXPECT_NE(std::ranges::find(texts, "Goal: ship it"), texts.end());
  const auto second = provider->calls()[1].messages;
  bool reminded = false;
  for (const auto& m : second)
    reminded |= m.as_concat_text() ==
                "Before finishing, check whether the following goal has been fully met:\n\n**Goal:** ship it\n\nIf "
                "not, continue working toward it.";
  EXPECT_TRUE(reminded);
  EXPECT_FALSE(agent->goal());
}

TEST_F(LoopTest, AGrindKeepsTheTurnGoingUntilTheLimit) {
  agent->set_grind(std::string("all of it"));
  script({{text_chunk("a1", "more")}});
  auto config = turn_config();
  config.max_turns = 3;
  const auto items = run("work", config);
  EXPECT_EQ(provider->calls().size(), 3u);
  const auto texts = message_texts(items);
  EXPECT_EQ(std::ranges::count(texts, "Grind: all of it"), 3);
  EXPECT_EQ(texts.back(),
            "I've reached the maximum number of actions I can do without user input. Would you like me to continue?");
  EXPECT_EQ(agent->grind(), "all of it");
}

TEST_F(LoopTest, AScheduledTurnMarksItsSession) {
  script({{text_chunk("a1", "ok"), usage_item(1, 1)}});
  auto config = turn_config();
  config.schedule_id = "nightly";
  run("run", config);
  EXPECT_EQ(stored(session.id).schedule_id, "nightly");
}

TEST_F(LoopTest, AFallbackNoticeIsStoredForTheUserAndYieldedFirst) {
  agent->add_user_notice(session.id, Message::assistant().with_text("fell back to other"));
  script({{text_chunk("a1", "ok")}});
  const auto items = run("hi");
  ASSERT_FALSE(items.empty());
  const auto& first = std::get<MessageEvent>(*items[0]).message;
  EXPECT_EQ(first.as_concat_text(), "fell back to other");
  EXPECT_TRUE(first.id.has_value());
  const auto stored = stored_messages();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].as_concat_text(), "fell back to other");
  EXPECT_FALSE(stored[0].metadata.agent_visible);
  // The model never saw it.
  const auto calls = provider->calls();
  for (const auto& m : calls[0].messages) EXPECT_NE(m.as_concat_text(), "fell back to other");
  // Shown once.
  provider->replies.clear();
  script({{text_chunk("a2", "ok")}});
  EXPECT_NE(message_texts(run("again")).front(), "fell back to other");
}

TEST_F(LoopTest, ToolCallsThatRanAreStoredWhenAnErrorEndsTheTurn) {
  // The ledger refuses every row, so recording the usage that follows the
  // tool call fails the turn.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sessions->storage()->database_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON usage_ledger BEGIN SELECT RAISE(ABORT, 'ledger "
                         "refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  script({{tool_call_chunk("a1", "call_1", "nothing__here"), usage_item(1, 1)}});
  const auto items = run("go");
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().has_value());
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[1].is_tool_call());
  EXPECT_EQ(stored[1].metadata.inference->provider, "scripted");
  EXPECT_TRUE(stored[2].is_tool_response());
}

TEST_F(LoopTest, AHiddenMessageIsOnlyStoredAndTakesNoTurn) {
  Message hidden = Message::user().with_text("note");
  hidden.metadata.agent_visible = false;
  auto stream = turn::reply(*agent, hidden, turn_config());
  ASSERT_TRUE(stream);
  EXPECT_TRUE(drain(*stream).empty());
  EXPECT_EQ(stored_messages().size(), 1u);
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(LoopTest, CancellingTheTurnBeforeTheFirstCallMakesNoCall) {
  script({{text_chunk("a1", "ok")}});
  base::CancellationToken cancel;
  cancel.cancel();
  auto stream = turn::reply(*agent, Message::user().with_text("hi"), turn_config(), cancel);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(drain(*stream).empty());
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(stored_messages().size(), 1u);
}

// The store keeps the conversation between turns; what others write to the
// session in between (another process, or the front end storing a repair)
// must reach the next request all the same.
TEST_F(LoopTest, TheNextRequestCarriesWhatOthersStoredBetweenTurns) {
  script({{text_chunk("a1", "first answer")}, {text_chunk("a2", "second answer")}, {text_chunk("a3", "third")}});
  // What the n-th model call was sent; consecutive user messages go as one.
  auto sent = [&](std::size_t n) {
    std::string out;
    const auto calls = provider->calls();
    if (calls.size() > n)
      for (const auto& m : calls[n].messages) out += text_of(m) + "|";
    return out;
  };
  run("first question");

  // Hidden in place from the model: the number of rows stays.
  ASSERT_TRUE(sessions->storage()->update_message_metadata(session.id, "a1", [](conversation::MessageMetadata m) {
    m.agent_visible = false;
    return m;
  }));
  run("second question");
  EXPECT_EQ(sent(1).find("first answer"), std::string::npos) << sent(1);
  EXPECT_NE(sent(1).find("second question"), std::string::npos) << sent(1);

  // Rows another process adds.
  auto elsewhere = session::SessionManager::create(data.path());
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(elsewhere->add_message(session.id, Message::user().with_text("noted elsewhere").with_id("x1"), {}));
  ASSERT_TRUE(elsewhere->add_message(session.id, Message::assistant().with_text("acknowledged").with_id("x2"), {}));
  run("third question");
  EXPECT_NE(sent(2).find("second answer|noted elsewhere"), std::string::npos) << sent(2);
  EXPECT_NE(sent(2).find("acknowledged|"), std::string::npos) << sent(2);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
