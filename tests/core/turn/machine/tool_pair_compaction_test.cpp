// The tool-pair compaction operation over a real session store: which pairs
// it offers, which it leaves alone, and what its effects store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/tool_pair_compaction.hpp"
#include "core/turn/persist_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::turn::machine {
namespace {

using agent_engine::ConversationEffect;
using conversation::Message;
using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;

ScriptedProvider::Reply summary(std::string text) {
  return std::vector<MessageStreamItem>{MessageStreamChunk(Message::assistant().with_text(std::move(text)),
                                                           conversation::ProviderUsage("m", {10, 5, 15, {}, {}}))};
}

mcp::CallToolRequestParams shell() {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = base::Json{{"command", "ls"}};
  return call;
}

mcp::CallToolResult output(std::string text) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return result;
}

class ToolPairCompactionTest : public turn::testing_support::PersistTest {
 protected:
  ToolPairCompactionTest() : session(new_session()) {
    provider->policy = ScriptedProvider::fast_policy(0);
    previous_sink_ = inference::set_chat_span_sink([this](const inference::ChatSpan& span) { spans.push_back(span); });
  }
  ~ToolPairCompactionTest() override { inference::set_chat_span_sink(std::move(previous_sink_)); }

  void store(Message message) {
    auto added = sessions->add_message(session.id, std::move(message), {});
    ASSERT_TRUE(added) << added.error().full_message();
  }
  // `count` finished calls, each a request message and its response message.
  void store_pairs(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      const std::string n = std::to_string(i);
      store(Message::assistant().with_tool_request("call_" + n, shell()).with_id("msg_req_" + n));
      store(Message::user().with_tool_response("call_" + n, output("out " + n)).with_id("msg_resp_" + n));
    }
  }
  void store_kickoff() { store(Message::user().with_text("keep going").with_id("msg_kick")); }

  // One step of the operation; its answer is stored.
  NuvexOperationResult run(std::size_t cutoff = 10, bool enabled = true) {
    ToolPairCompactionOperation op(provider_types::ModelConfig("m"), provider, cutoff, enabled);
    auto loaded = SessionManagerLoader(sessions).load(session.id);
    EXPECT_TRUE(loaded);
    auto result = op.run(*loaded, *loaded->conversation, channel.emitter);
    EXPECT_TRUE(result) << result.error().full_message();
    if (!result) return std::nullopt;
    if (*result) {
      auto applied = SessionManagerEffectHandler(sessions).apply_effects(*loaded, (*result)->effects, channel.emitter);
      EXPECT_TRUE(applied) << applied.error().full_message();
    }
    return *result;
  }

  // The effects as "hide <message id>" and "add <text>".
  static std::vector<std::string> described(const NuvexStepResult& result) {
    std::vector<std::string> out;
    for (const auto& effect : result.effects) {
      const auto& change = std::get<ConversationEffect>(effect.value);
      if (const auto* v = std::get_if<ConversationEffect::Visibility>(&change.value)) {
        EXPECT_TRUE(v->user_visible);
        EXPECT_FALSE(v->agent_visible);
        out.push_back("hide " + v->message_id);
      } else {
        out.push_back("add " + std::get<ConversationEffect::Append>(change.value).message.as_concat_text());
      }
    }
    return out;
  }

  session::Session session;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  agent_engine::EventChannel channel = agent_engine::make_event_channel({}, 64);
  std::vector<inference::ChatSpan> spans;

 private:
  inference::ChatSpanSink previous_sink_;
};

TEST_F(ToolPairCompactionTest, OnlyCallsBeyondTheCutoffAndTheMarginAreSummarisedTenAtATime) {
  struct Case {
    int earlier_calls;
    std::size_t summarised;
  } cases[] = {{20, 0}, {21, 10}, {35, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier_calls);
    session = new_session();
    store(Message::user().with_text("start").with_id("msg_start"));
    store_pairs(c.earlier_calls);
    store_kickoff();
    // The current turn's own calls do not count and are never offered.
    store_pairs(5, 100);
    provider->replies = {summary("a call listed a folder")};
    const auto before = provider->calls().size();

    const auto result = run();
    EXPECT_EQ(provider->calls().size() - before, c.summarised);
    if (c.summarised == 0) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->done);
    const auto effects = described(*result);
    ASSERT_EQ(effects.size(), 3 * c.summarised);
    for (std::size_t i = 0; i < c.summarised; ++i) {
      EXPECT_EQ(effects[3 * i], "hide msg_req_" + std::to_string(i));
      EXPECT_EQ(effects[3 * i + 1], "hide msg_resp_" + std::to_string(i));
      EXPECT_EQ(effects[3 * i + 2], "add a call listed a folder");
    }

    // The pairs stay for the user; the summaries are the model's alone.
    std::size_t hidden = 0;
    std::size_t summaries = 0;
    for (const auto& m : stored_messages(session.id)) {
      EXPECT_TRUE(m.metadata.user_visible || m.as_concat_text() == "a call listed a folder");
      hidden += !m.metadata.agent_visible;
      summaries += !m.metadata.user_visible && m.metadata.agent_visible;
    }
    EXPECT_EQ(hidden, 2 * c.summarised);
    EXPECT_EQ(summaries, c.summarised);
  }
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.back().purpose, "tool_pair_compaction");
  EXPECT_EQ(spans.back().session_id, session.id);
}

TEST_F(ToolPairCompactionTest, SwitchedOffItPassesWhateverTheSession) {
  store_pairs(40);
  store_kickoff();
  EXPECT_FALSE(run(10, false));
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(ToolPairCompactionTest, MalformedPairsAreLeftAloneAndParallelCallsMakeOneSummary) {
  // Three calls asked in one message and answered in one: a pair for the
  // first id, the other two skipped as already hidden.
  store(Message::assistant()
            .with_tool_request("call_a", shell())
            .with_tool_request("call_b", shell())
            .with_tool_request("call_c", shell())
            .with_id("msg_req_abc"));
  Message answers = Message::user().with_id("msg_resp_abc");
  for (const char* id : {"call_a", "call_b", "call_c"}) answers.add_tool_response_with_metadata(id, output(id), {});
  store(std::move(answers));
  // A request that never got its response.
  store(Message::assistant().with_tool_request("call_lost", shell()).with_id("msg_req_lost"));
  // A request answered in two messages, one of them beside another call's
  // answer.
  store(Message::assistant()
            .with_tool_request("call_x", shell())
            .with_tool_request("call_y", shell())
            .with_id("msg_req_xy"));
  store(Message::user().with_tool_response("call_x", output("x")).with_id("msg_resp_x"));
  store(Message::user().with_tool_response("call_y", output("y")).with_id("msg_resp_y"));
  store_pairs(16);  // 22 calls before the turn: the first ten are offered
  store_kickoff();
  provider->replies = {summary("summary")};

  const auto result = run();
  ASSERT_TRUE(result);
  const auto effects = described(*result);
  // abc, then pairs 0 to 3 (ids 7 to 10 of the ten offered).
  ASSERT_EQ(effects.size(), 15u);
  EXPECT_EQ(effects[0], "hide msg_req_abc");
  EXPECT_EQ(effects[1], "hide msg_resp_abc");
  EXPECT_EQ(effects[3], "hide msg_req_0");
  EXPECT_EQ(effects[12], "hide msg_req_3");
  EXPECT_EQ(provider->calls().size(), 5u);
}

// A session stored before answer ids were kept unique: two answers under
// one id. Hiding by that id would hide the other answer too, so neither pair
// is summarised, and only the other pairs are hidden.
TEST_F(ToolPairCompactionTest, APairWhoseMessageIdAnotherMessageSharesIsLeftAlone) {
  for (const int i : {0, 1}) {
    const std::string n = std::to_string(i);
    store(Message::assistant().with_tool_request("call_" + n, shell()).with_id("c0"));
    store(Message::user().with_tool_response("call_" + n, output("out " + n)).with_id("msg_resp_" + n));
  }
  store_pairs(19, 2);
  store_kickoff();
  provider->replies = {summary("summary")};

  const auto result = run();
  ASSERT_TRUE(result);
  const auto effects = described(*result);
  ASSERT_EQ(effects.size(), 24u);
  EXPECT_EQ(effects[0], "hide msg_req_2");
  EXPECT_EQ(provider->calls().size(), 8u);
  for (const auto& m : stored_messages(session.id)) {
    if (m.id == "c0") {
      EXPECT_TRUE(m.metadata.agent_visible);
    }
  }
}

TEST_F(ToolPairCompactionTest, AFailedSummaryIsSkippedAndTheRestGoOn) {
  store_pairs(21);
  store_kickoff();
  provider->replies = {ScriptedProvider::Reply(std::unexpected(provider_types::ProviderError::server_error("down"))),
                       summary("summary")};

  const auto result = run();
  ASSERT_TRUE(result);
  const auto effects = described(*result);
  ASSERT_EQ(effects.size(), 27u);
  EXPECT_EQ(effects[0], "hide msg_req_1");
  const auto stored = stored_messages(session.id);
  EXPECT_TRUE(stored[0].metadata.agent_visible);
  EXPECT_TRUE(stored[1].metadata.agent_visible);
  ASSERT_EQ(spans.size(), 10u);
  EXPECT_EQ(spans[0].error_type, "tool_pair_compaction_error");
  EXPECT_FALSE(spans[1].error_type);
}

}  // namespace
}  // namespace nuvex::turn::machine
