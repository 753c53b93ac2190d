#include "core/turn/machine/effects.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/turn_lease.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/usage.hpp"
#include "core/turn/persist_fixture.hpp"
#include "fakes/statement_counter.hpp"

namespace nuvex::turn::machine {
namespace {

using agent_engine::ConversationEffect;
using conversation::Message;
using conversation::ProviderUsage;

ProviderUsage usage_of(std::int32_t input, std::int32_t output, std::optional<double> cost = std::nullopt) {
  ProviderUsage u("model-a", conversation::Usage{input, output, input + output, {}, {}});
  u.cost = cost;
  return u;
}

Message confirmation_request(std::string id) {
  return Message::assistant()
      .with_content(conversation::ActionRequired{
          conversation::ToolConfirmationAction{"call_" + id, "developer__shell", base::Json::object(), {}}})
      .with_id(std::move(id));
}

// Each event as a short line: its kind and what tells it apart.
std::string describe(const turn_types::AgentEvent& event) {
  using namespace turn_types;
  if (const auto* e = std::get_if<MessageEvent>(&event)) return "message " + e->message.id.value_or("?");
  if (const auto* e = std::get_if<UsageUpdate>(&event))
    return fmt::format("usage {}", e->usage.usage.total_tokens.value_or(-1));
  if (const auto* e = std::get_if<MessageUsageEvent>(&event))
    return fmt::format("message usage {} {}", e->message_id.value_or("?"), e->usage.total_tokens.value_or(-1));
  if (const auto* e = std::get_if<ConversationReplaced>(&event))
    return fmt::format("replaced {}", e->conversation.size());
  return "other";
}

class EffectsTest : public turn::testing_support::PersistTest {
 protected:
  EffectsTest() : session(new_session()) {}

  base::Result<void> apply(std::vector<NuvexEffect> effects) {
    // The session as the driver loads it before a step.
    auto loaded = SessionManagerLoader(sessions).load(session.id);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    applied = std::move(effects);
    return handler.apply_effects(*loaded, applied, channel.emitter);
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto event = channel.receiver.try_recv()) out.push_back(describe(*event));
    return out;
  }

  // "message_id|role|content|metadata" per stored row, oldest first.
  std::vector<std::string> message_rows() {
    return rows(fmt::format(
        "SELECT message_id, role, content_json, metadata_json FROM messages WHERE session_id = '{}' ORDER BY id",
        session.id));
  }

  void store(const Message& message) { ASSERT_TRUE(sessions->add_message(session.id, message, {})); }

  std::string session_columns(std::string_view columns) {
    auto out = rows(fmt::format("SELECT {} FROM sessions WHERE id = '{}'", columns, session.id));
    return out.empty() ? "<none>" : out[0];
  }

  session::Session session;
  SessionManagerEffectHandler handler{sessions};
  agent_engine::EventChannel channel = agent_engine::make_event_channel({}, 64);
  std::vector<NuvexEffect> applied;
};

TEST_F(EffectsTest, AnAnswerWithoutEffectsWritesAndEmitsNothing) {
  store(Message::user().with_text("hi").with_id("msg_a"));
  const auto before = message_rows();
  const auto touched = session_columns("updated_at");

  ASSERT_TRUE(apply({}));

  EXPECT_EQ(message_rows(), before);
  EXPECT_EQ(session_columns("updated_at"), touched);
  EXPECT_TRUE(events().empty());
}

TEST_F(EffectsTest, AnInferenceAnswerStoresItsMessagesWithIdsAndPutsThePricedUsageOnTheReply) {
  auto context = Message::user().with_text("<turn-context/>");
  context.metadata.user_visible = false;
  auto reply = Message::assistant().with_text("done").with_id("msg_reply");
  ASSERT_TRUE(apply({ConversationEffect::append(confirmation_request("msg_ask")), ConversationEffect::append(context),
                     UsageEffect{usage_of(10, 5, 0.25)}, ConversationEffect::append(reply)}));

  auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 3u);
  std::rotate(stored.begin(), stored.begin() + 1, stored.end());  // context, reply, request
  ASSERT_TRUE(stored[0].id);
  EXPECT_TRUE(stored[0].id->starts_with("msg_")) << *stored[0].id;
  // The caller's list holds the messages as stored.
  const auto& appended = std::get<ConversationEffect::Append>(std::get<ConversationEffect>(applied[1].value).value);
  EXPECT_EQ(stored[0].id, appended.message.id);
  EXPECT_FALSE(stored[0].metadata.usage);
  EXPECT_FALSE(stored[2].metadata.usage);
  ASSERT_TRUE(stored[1].metadata.usage);
  EXPECT_EQ(stored[1].metadata.usage->total_tokens, 15);
  EXPECT_EQ(stored[1].metadata.usage->cost, 0.25);
  EXPECT_EQ(stored[1].metadata.usage->cost_source, conversation::CostSource::ProviderReported);
  EXPECT_FALSE(stored[1].metadata.usage->is_compaction);
  EXPECT_EQ(rows(fmt::format("SELECT model, total_tokens, cost, cost_source, is_compaction FROM usage_ledger "
                             "WHERE session_id = '{}'",
                             session.id)),
            std::vector<std::string>{"model-a|15|0.25|provider_reported|0"});
  EXPECT_EQ(session_columns("input_tokens, output_tokens, total_tokens, accumulated_total_tokens"), "10|5|15|15");
  // Plain messages were streamed while they were made: only the request to
  // confirm and the usage give events, in the answer's order.
  EXPECT_EQ(events(), (std::vector<std::string>{"message msg_ask", "usage 15", "message usage msg_reply 15"}));
}

TEST_F(EffectsTest, TheUsageGoesToTheLastReplyBeforeAClosingErrorOrToNone) {
  struct Case {
    const char* name;
    std::vector<Message> replies;
    std::optional<std::size_t> carrier;  // index among the replies
  };
  const std::vector<Case> cases{
      {"error after a reply",
       {Message::assistant().with_text("partial").with_id("msg_r1"),
        Message::assistant().with_error("boom").with_id("msg_r2")},
       0},
      {"only an error", {Message::assistant().with_error("boom").with_id("msg_r1")}, std::nullopt},
      {"a user message only", {Message::user().with_text("cancelled").with_id("msg_r1")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = new_session();
    std::vector<NuvexEffect> effects{UsageEffect{usage_of(3, 4)}};
    for (const auto& reply : c.replies) effects.push_back(ConversationEffect::append(reply));
    ASSERT_TRUE(apply(std::move(effects)));
    const auto stored = stored_messages(session.id);
    ASSERT_EQ(stored.size(), c.replies.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
      EXPECT_EQ(stored[i].metadata.usage.has_value(), c.carrier == i) << i;
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}'", session.id)),
              std::vector<std::string>{"1"});
    auto emitted = events();
    if (c.carrier) {
      EXPECT_EQ(emitted, (std::vector<std::string>{"usage 7", "message usage msg_r1 7"}));
    } else {
      EXPECT_EQ(emitted, std::vector<std::string>{"usage 7"});
    }
  }
}

TEST_F(EffectsTest, ReplaceSetsTheCurrentCountsFromTheEstimateThenTheAppendFollows) {
  store(Message::user().with_text("old question").with_id("msg_old"));
  ASSERT_TRUE(sessions->record_usage_metrics(session.id, std::nullopt, usage_of(100, 50).usage, "model-a",
                                             usage::message_usage(usage_of(100, 50), false), {}));
  const auto kept = Message::user().with_text("summary of everything").with_id("msg_kept");

  ASSERT_TRUE(
      apply({ConversationEffect::replace({kept}), ConversationEffect::append(confirmation_request("msg_ask"))}));

  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "msg_kept");
  EXPECT_EQ(stored[1].id, "msg_ask");
  auto estimate = usage::estimate_context(std::vector<Message>{kept});
  ASSERT_TRUE(estimate);
  ASSERT_GT(*estimate->total_tokens, 0);
  EXPECT_EQ(session_columns("input_tokens, output_tokens, total_tokens, cache_read_tokens, cache_write_tokens, "
                            "accumulated_input_tokens, accumulated_total_tokens"),
            fmt::format("{0}|-|{0}|-|-|100|150", *estimate->total_tokens));
  EXPECT_EQ(events(), (std::vector<std::string>{"replaced 1", "message msg_ask"}));
}

TEST_F(EffectsTest, ACompactedConversationFlipsStoredRowsInsertsNewOnesAndKeepsTheRest) {
  auto first = Message::user().with_text("first").with_id("msg_1");
  first.metadata.steer = true;
  store(first);
  store(Message::assistant().with_text("second").with_id("msg_2"));
  exec(
      fmt::format("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                  "VALUES ('msg_null', '{}', 'user', '[{{\"type\":\"text\",\"text\":\"legacy\"}}]', 5, NULL)",
                  session.id));
  store(Message::user().with_text("third").with_id("msg_3"));
  const auto before = message_rows();

  // Stored messages come back hidden from the model, whatever else the
  // effect's copy says; the summary is new.
  auto hidden = [](Message m) {
    m.metadata.agent_visible = false;
    m.metadata.steer = false;
    m.content = {conversation::MessageContentBlock::text("rewritten")};
    return m;
  };
  auto summary = Message::user().with_text("the summary");
  summary.metadata.user_visible = false;
  summary.created = 1'766'900'000;
  auto null_row = Message::user().with_text("legacy").with_id("msg_null");
  ASSERT_TRUE(apply({CompactedConversation{
      {hidden(first), hidden(Message::assistant().with_text("x").with_id("msg_2")), hidden(null_row), summary},
      usage_of(40, 8)}}));

  const auto after = message_rows();
  ASSERT_EQ(after.size(), 5u);
  auto expected_first = first.metadata;
  expected_first.agent_visible = false;
  EXPECT_EQ(after[0],
            fmt::format("msg_1|user|{}|{}", base::to_compact(base::Json::parse(R"([{"type":"text","text":"first"}])")),
                        base::to_compact(to_json(expected_first))))
      << after[0];
  conversation::MessageMetadata hidden_default;
  hidden_default.agent_visible = false;
  EXPECT_EQ(after[2], fmt::format("msg_null|user|[{{\"type\":\"text\",\"text\":\"legacy\"}}]|{}",
                                  base::to_compact(to_json(hidden_default))));
  EXPECT_EQ(after[3], before[3]);  // msg_3, not in the effect
  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 5u);
  auto by_id = [&](std::string_view id) -> const Message& {
    for (const auto& m : stored)
      if (m.id == id) return m;
    ADD_FAILURE() << "no message " << id;
    return stored[0];
  };
  EXPECT_EQ(by_id("msg_2").content, (Message::assistant().with_text("second").content));
  EXPECT_FALSE(by_id("msg_2").metadata.agent_visible);
  const auto& inserted = std::get<CompactedConversation>(applied[0].value).messages[3];
  ASSERT_TRUE(inserted.id);
  EXPECT_TRUE(inserted.id->starts_with("msg_"));
  EXPECT_EQ(by_id(*inserted.id).as_concat_text(), "the summary");
  EXPECT_FALSE(by_id(*inserted.id).metadata.user_visible);
  EXPECT_EQ(by_id(*inserted.id).created, 1'766'900'000);
  EXPECT_EQ(
      rows(fmt::format("SELECT total_tokens, is_compaction FROM usage_ledger WHERE session_id = '{}'", session.id)),
      std::vector<std::string>{"48|1"});
  // A compaction's usage is booked but gives no usage event.
  EXPECT_EQ(events(), std::vector<std::string>{"replaced 4"});
}

TEST_F(EffectsTest, AnAnswerIsStoredWholeAlsoWhenTheTurnWasCancelled) {
  base::CancellationToken cancelled_turn;
  cancelled_turn.cancel();
  channel = agent_engine::make_event_channel(cancelled_turn, 64);
  mcp::CallToolResult result;
  ASSERT_TRUE(apply({ConversationEffect::append(Message::user().with_tool_response("call_1", result).with_id("msg_c")),
                     UsageEffect{usage_of(1, 2)}}));
  EXPECT_EQ(stored_messages(session.id).size(), 1u);
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}'", session.id)),
            std::vector<std::string>{"1"});
}

TEST_F(EffectsTest, AFailingVisibilityEndsTheAnswerWithEarlierEffectsStoredAndNoEvents) {
  store(Message::user().with_text("hi").with_id("msg_a"));

  auto failed = apply({ConversationEffect::append(confirmation_request("msg_ask")),
                       ConversationEffect::Visibility{"msg_a", true, false},
                       ConversationEffect::Visibility{"msg_missing", true, false},
                       ConversationEffect::append(Message::assistant().with_text("never").with_id("msg_never"))});

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Message not found");
  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, "msg_ask");
  EXPECT_FALSE(stored[0].metadata.agent_visible);
  EXPECT_TRUE(stored[0].metadata.user_visible);
  EXPECT_TRUE(events().empty());
}

// Appends and usage side by side share one transaction, each under a
// savepoint: the refused row goes alone, what came before it is committed.
TEST_F(EffectsTest, ARefusedAppendAmongAppendsAndUsageLeavesTheOnesBeforeItStoredAndNoEvents) {
  store(Message::user().with_text("hi").with_id("msg_a"));
  // A row the database refuses, as a full disk would.
  exec(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN NEW.message_id = 'msg_refused' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");

  auto failed = apply({ConversationEffect::append(Message::user().with_text("<turn-context/>").with_id("msg_ctx")),
                       UsageEffect{usage_of(10, 5)},
                       ConversationEffect::append(Message::assistant().with_text("no").with_id("msg_refused")),
                       ConversationEffect::append(Message::assistant().with_text("never").with_id("msg_never")),
                       UsageEffect{usage_of(1, 1)}});

  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full_message().find("row refused"), std::string::npos) << failed.error().full_message();
  const auto ids = [](const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id.value_or("?"));
    return out;
  };
  const auto stored_ids = [&] {
    return rows(fmt::format("SELECT message_id FROM messages WHERE session_id = '{}' ORDER BY id", session.id));
  };
  const std::vector<std::string> committed{"msg_a", "msg_ctx"};
  EXPECT_EQ(stored_ids(), committed);
  EXPECT_EQ(rows(fmt::format("SELECT total_tokens FROM usage_ledger WHERE session_id = '{}'", session.id)),
            std::vector<std::string>{"15"});
  EXPECT_EQ(session_columns("accumulated_total_tokens"), "15");
  EXPECT_TRUE(events().empty());
  // The conversation the store keeps took exactly the committed rows.
  auto kept = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(kept && kept->conversation);
  EXPECT_EQ(ids(kept->conversation->messages()), committed);

  // Once the row goes through, the next answer stores whole.
  exec("DROP TRIGGER refuse_row");
  ASSERT_TRUE(apply({ConversationEffect::append(Message::assistant().with_text("yes").with_id("msg_b")),
                     UsageEffect{usage_of(2, 2)}}));
  const std::vector<std::string> all{"msg_a", "msg_ctx", "msg_b"};
  EXPECT_EQ(stored_ids(), all);
  auto reread = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(reread && reread->conversation);
  EXPECT_EQ(ids(reread->conversation->messages()), all);
  EXPECT_EQ(session_columns("accumulated_total_tokens"), "19");
}

TEST_F(EffectsTest, ToolRequestMetaMergesIntoTheStoredRequestAndAnUnknownIdChangesNothing) {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  store(Message::assistant().with_tool_request("call_1", call).with_id("msg_req"));

  ASSERT_TRUE(apply({ConversationEffect::ToolRequestMeta{"call_1", base::Json::parse(R"({"nuvex.executable":true})")},
                     ConversationEffect::ToolRequestMeta{"call_other", base::Json::parse(R"({"x":1})")}}));

  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 1u);
  const auto* request = stored[0].content[0].as<conversation::ToolRequest>();
  ASSERT_TRUE(request && request->meta);
  EXPECT_EQ(*request->meta, base::Json::parse(R"({"nuvex.executable":true})"));
  EXPECT_TRUE(events().empty());
}

class HeldMarksTest : public EffectsTest {
 protected:
  HeldMarksTest() {
    mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    store(Message::assistant().with_tool_request("call_1", call).with_tool_request("call_2", call).with_id("msg_req"));
  }

  base::Result<void> apply_held(std::vector<NuvexEffect> effects) {
    auto loaded = held.load(session.id);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    applied = std::move(effects);
    return held.apply_effects(*loaded, applied, channel.emitter);
  }

  static NuvexEffect mark(const std::string& id, bool executable) {
    return ConversationEffect::ToolRequestMeta{id, base::Json{{"nuvex.executable", executable}}};
  }

  // The "_meta" of each request of the first message, as stored and as the
  // store's next load shows it.
  std::string stored_marks() {
    return rows(
        "SELECT json_extract(content_json, '$[0]._meta') || ',' || "
        "IFNULL(json_extract(content_json, '$[1]._meta'), '-') FROM messages "
        "WHERE message_id = 'msg_req'")[0];
  }
  std::string loaded_marks() {
    auto loaded = held.load(session.id);
    EXPECT_TRUE(loaded && loaded->conversation);
    std::string out;
    for (const auto& block : loaded->conversation->messages()[0].content) {
      const auto* request = block.as<conversation::ToolRequest>();
      if (!out.empty()) out += ",";
      out += request && request->meta ? base::to_compact(*request->meta) : "-";
    }
    return out;
  }

  SessionManagerStore held{sessions};
};

TEST_F(HeldMarksTest, AMarkAloneWaitsForTheNextWriteWhichStoresItAndEveryLoadShowsItMeanwhile) {
  const auto before = message_rows();
  ASSERT_TRUE(apply_held({mark("call_1", true)}));
  EXPECT_EQ(message_rows(), before);
  EXPECT_EQ(loaded_marks(), R"({"nuvex.executable":true},-)");
  ASSERT_EQ(held.held_marks().size(), 1u);
  EXPECT_EQ(held.held_marks()[0].message_id, "msg_req");
  EXPECT_TRUE(events().empty());

  const auto response = Message::user().with_text("result").with_id("msg_resp");
  ASSERT_TRUE(apply_held({ConversationEffect::append(response)}));
  EXPECT_TRUE(held.held_marks().empty());
  EXPECT_EQ(stored_marks(), R"({"nuvex.executable":true},-)");
  EXPECT_EQ(rows(fmt::format("SELECT message_id FROM messages WHERE session_id = '{}' ORDER BY id", session.id)),
            (std::vector<std::string>{"msg_req", "msg_resp"}));
  // What the store keeps in memory is what reading the rows afresh gives.
  auto kept = held.load(session.id);
  auto cold = session::SessionManager::create(sessions->storage()->session_dir().parent_path());
  ASSERT_TRUE(cold);
  auto read = cold->get_session(session.id, true, {});
  ASSERT_TRUE(kept && kept->conversation && read && read->conversation);
  EXPECT_EQ(kept->conversation->messages(), read->conversation->messages());
}

TEST_F(HeldMarksTest, MarksBesideAQuestionOrBeforeAnyOtherEffectAreStoredAtOnceAndFinishStoresTheRest) {
  // A question for the user goes out with the marks beside it stored.
  ASSERT_TRUE(apply_held({mark("call_1", false), ConversationEffect::append(confirmation_request("msg_ask"))}));
  EXPECT_TRUE(held.held_marks().empty());
  EXPECT_EQ(stored_marks(), R"({"nuvex.executable":false},-)");
  EXPECT_EQ(events(), std::vector<std::string>{"message msg_ask"});

  ASSERT_TRUE(apply_held({mark("call_2", true)}));
  ASSERT_TRUE(apply_held({ConversationEffect::Visibility{"msg_ask", false, false}}));
  EXPECT_EQ(stored_marks(), R"({"nuvex.executable":false},{"nuvex.executable":true})");

  ASSERT_TRUE(apply_held({mark("call_1", true), mark("call_unknown", true)}));
  EXPECT_EQ(held.held_marks().size(), 2u);
  ASSERT_TRUE(held.finish(session.id));
  EXPECT_TRUE(held.held_marks().empty());
  EXPECT_EQ(stored_marks(), R"({"nuvex.executable":true},{"nuvex.executable":true})");
  ASSERT_TRUE(held.finish(session.id));
}

TEST_F(HeldMarksTest, InALongConversationAMarkIsStoredAtOnce) {
  for (std::size_t i = 0; i < SessionManagerStore::kHoldMarksUpTo; ++i)
    store(Message::user().with_text("more").with_id(fmt::format("msg_{}", i)));
  ASSERT_TRUE(apply_held({mark("call_1", true)}));
  EXPECT_TRUE(held.held_marks().empty());
  EXPECT_EQ(stored_marks(), R"({"nuvex.executable":true},-)");
}

TEST_F(EffectsTest, ARecipeIsStoredWithoutUnreferencedParametersAndNoneClearsIt) {
  auto recipe = recipe::Recipe::from_content(R"(
title: Greeter
description: Says hello
prompt: "Say hello to {{ name }}"
parameters:
  - key: name
    input_type: string
    requirement: required
    description: who
  - key: unused
    input_type: string
    requirement: optional
    default: x
    description: nobody reads it
)");
  ASSERT_TRUE(recipe) << recipe.error().full_message();

  ASSERT_TRUE(apply({RecipeEffect{*recipe}}));
  EXPECT_EQ(session_columns("json_array_length(recipe_json, '$.parameters'), "
                            "json_extract(recipe_json, '$.parameters[0].key'), json_extract(recipe_json, '$.title')"),
            "1|name|Greeter");

  ASSERT_TRUE(apply({RecipeEffect{std::nullopt}}));
  EXPECT_EQ(session_columns("recipe_json"), "-");
  EXPECT_TRUE(events().empty());
}

// A store over connections of its own, opened while `counter` listens.
class CopyTest : public EffectsTest {
 protected:
  CopyTest() {
    store(Message::user().with_text("hi").with_id("msg_kick"));
    auto own = session::SessionManager::create(sessions->storage()->session_dir().parent_path());
    EXPECT_TRUE(own);
    counted = std::make_shared<session::SessionManager>(std::move(*own));
  }

  base::Result<void> step(SessionManagerStore& store, std::vector<NuvexEffect> effects) {
    auto loaded = store.load(session.id);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    applied = std::move(effects);
    return store.apply_effects(*loaded, applied, channel.emitter);
  }

  // What the store's next load gives, beside a read of the rows afresh (a
  // store of its own, so no conversation kept in memory): equal but for the
  // row's update time, which the database stamps.
  void expect_as_read(SessionManagerStore& store) {
    auto kept = store.load(session.id);
    // The comparison's own read is not the store's.
    const int reads = counter->row_reads;
    auto cold = session::SessionManager::create(sessions->storage()->session_dir().parent_path());
    ASSERT_TRUE(cold);
    auto read = cold->get_session(session.id, true, {});
    counter->row_reads = reads;
    ASSERT_TRUE(kept && read);
    kept->updated_at = read->updated_at;
    EXPECT_EQ(kept->conversation, read->conversation);
    EXPECT_EQ(*kept, *read);
  }

  fakes::ScopedStatementCounter counter;
  std::shared_ptr<session::SessionManager> counted;
};

// Every kind of effect, applied to the copy the run started from: each load
// is what a read would give, and only the effects whose stored form a read
// alone tells (a replaced or compacted conversation) cost one.
TEST_F(CopyTest, EachLoadIsWhatAReadGivesWithoutReadingTheRowPerStep) {
  auto seed = counted->get_session(session.id, true, {});
  ASSERT_TRUE(seed);
  ASSERT_TRUE(counted->update(session.id).schedule_id("sched_1").apply({}));
  seed->schedule_id = "sched_1";
  SessionManagerStore store(counted, *seed);
  counter->row_reads = 0;

  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  auto early = Message::assistant().with_text("stamped before the kickoff").with_id("msg_early");
  early.created = 1;
  auto recipe = recipe::Recipe::from_content("title: Greeter\ndescription: Says hello\nprompt: hi\n");
  ASSERT_TRUE(recipe) << recipe.error().full_message();
  const std::vector<std::pair<std::string, std::vector<NuvexEffect>>> answers = {
      {"a reply with its usage, stored no earlier than the newest message",
       {ConversationEffect::append(early), UsageEffect{usage_of(30, 2, 0.25)}}},
      {"a call, then its mark held back",
       {ConversationEffect::append(Message::assistant().with_tool_request("call_1", call).with_id("msg_req")),
        UsageEffect{usage_of(40, 3)}}},
      {"the held mark", {ConversationEffect::ToolRequestMeta{"call_1", base::Json{{"nuvex.executable", true}}}}},
      {"the response, which stores the mark",
       {ConversationEffect::append(Message::user().with_text("result").with_id("msg_resp"))}},
      {"a flag flipped", {ConversationEffect::Visibility{"msg_early", false, true}}},
      {"a recipe", {RecipeEffect{*recipe}}},
      {"a reply without an id of its own", {ConversationEffect::append(Message::assistant().with_text("done"))}},
  };
  for (const auto& [what, effects] : answers) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(step(store, effects));
    // A held mark shows in the loads before the store has it.
    if (!store.held_marks().empty()) continue;
    expect_as_read(store);
  }
  EXPECT_EQ(counter->row_reads, 0);

  // A replaced conversation comes back in stored-time order: read once.
  ASSERT_TRUE(step(store, {ConversationEffect::replace({Message::user().with_text("again").with_id("msg_again")})}));
  expect_as_read(store);
  ASSERT_TRUE(step(store, {UsageEffect{usage_of(5, 1)}}));
  expect_as_read(store);
  EXPECT_EQ(counter->row_reads, 1);
}

// The write of a final answer gives the turn's lease back (no commit of its
// own at the turn's end); a later write takes it again first. With a steer
// or a stop hook to follow, the lease stays.
TEST_F(CopyTest, AFinalAnswerGivesTheLeaseBackInItsOwnCommit) {
  for (const bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "something follows" : "nothing follows");
    auto lease = session::TurnLease::check(*counted, session.id);
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->take());
    SessionManagerStore store(counted, std::nullopt, *lease, [follows] { return !follows; });
    counter->commits = 0;
    ASSERT_TRUE(step(
        store, {ConversationEffect::append(Message::assistant().with_text("Hello")), UsageEffect{usage_of(3, 2)}}));
    EXPECT_EQ(counter->commits, 1);
    EXPECT_EQ((*lease)->held(), follows);
    ASSERT_TRUE(step(store, {ConversationEffect::append(Message::user().with_text("a reminder"))}));
    EXPECT_TRUE((*lease)->held());
    ASSERT_TRUE(store.finish(session.id));
    // Given back as the turn's guard gives it back.
    (*lease)->release();
  }
}

TEST_F(EffectsTest, TheLoaderReadsTheSessionWithItsMessagesOrFailsAsTheStoreDoes) {
  store(Message::user().with_text("hi").with_id("msg_a"));
  SessionManagerLoader loader(sessions);
  auto loaded = loader.load(session.id);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->conversation);
  EXPECT_EQ(loaded->conversation->size(), 1u);
  auto missing = loader.load("20990101_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), sessions->get_session("20990101_1", true, {}).error().message());
}

}  // namespace
}  // namespace nuvex::turn::machine
