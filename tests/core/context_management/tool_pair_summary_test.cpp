#include "core/context_management/tool_pair_summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "core/context_management/test_messages.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::context_management {
namespace {

using namespace fixtures;
using provider_types::ProviderError;

Message request(std::initializer_list<std::string> ids, std::int64_t created) {
  Message m = Message::assistant();
  for (const auto& id : ids) m = std::move(m).with_tool_request(id, call("read"));
  return at(std::move(m), created);
}

Message response(std::initializer_list<std::string> ids, std::int64_t created) {
  Message m = Message::user();
  for (const auto& id : ids) m = std::move(m).with_tool_response(id, text_result("out of " + id));
  return at(std::move(m), created);
}

// `count` plain pairs "p<first>".."p<first+count-1>".
void add_pairs(std::vector<Message>& messages, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    std::string id = "p" + std::to_string(i);
    messages.push_back(request({id}, 100 + 2 * i));
    messages.push_back(response({id}, 101 + 2 * i));
  }
}

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

TEST(ComputeToolCallCutoff, ScalesWithAllowedTokensWithinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::size_t limit;
    double threshold;
    std::size_t cutoff;
  } cases[] = {
      {128000, 0.8, 15},   {200000, 0.8, 24},
      {1000000, 0.8, 120}, {32000, 0.8, 10},
      {2000000, 1.0, 300}, {128000, 0.0, 15},
      {128000, -1.0, 15},  {128000, 1.5, 15},
      {128000, nan, 15},   {std::numeric_limits<std::uint32_t>::max(), 0.8, 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_tool_call_cutoff(c.limit, c.threshold), c.cutoff) << c.limit << " at " << c.threshold;
}

TEST(ToolIdsToSummarize, StartsOnlyPastCutoffPlusMargin) {
  std::vector<Message> messages;
  add_pairs(messages, 0, 25);
  EXPECT_TRUE(tool_ids_to_summarize(messages, 15, 0).empty());
  add_pairs(messages, 25, 1);
  auto ids = tool_ids_to_summarize(messages, 15, 0);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "p0");
  EXPECT_EQ(ids.back(), "p9");
  EXPECT_TRUE(tool_ids_to_summarize(messages, 15, 1).empty());
  EXPECT_TRUE(tool_ids_to_summarize(messages, 15, 100).empty());
  // Requests the agent no longer sees do not count.
  messages[0].metadata.agent_visible = false;
  EXPECT_TRUE(tool_ids_to_summarize(messages, 15, 0).empty());
  // Fewer than a batch past a tiny cutoff: all of them.
  std::vector<Message> few;
  add_pairs(few, 0, 3);
  EXPECT_EQ(tool_ids_to_summarize(few, 0, 0).size(), 0u);
  add_pairs(few, 3, 8);
  EXPECT_EQ(tool_ids_to_summarize(few, 0, 0).size(), 10u);
}

TEST(AgentVisibleToolPair, NeedsBothHalvesVisible) {
  std::vector<Message> messages;
  add_pairs(messages, 0, 2);
  auto pair = agent_visible_tool_pair(messages, "p1").value();
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0], messages[2]);
  EXPECT_EQ(pair[1], messages[3]);
  messages[3].metadata.agent_visible = false;
  for (const char* id : {"p1", "missing"}) {
    auto failed = agent_visible_tool_pair(messages, id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_message(), std::string("No agent-visible tool pair found for tool id: ") + id);
  }
}

TEST(MaybeSummarizeToolPairs, OffByDefaultAndForProviderOwnedContext) {
  fakes::SettingsRoot root({"NUVEX_TOOL_PAIR_SUMMARIZATION"});
  std::vector<Message> messages;
  add_pairs(messages, 0, 30);
  auto provider = provider_with({text_reply("s")});
  EXPECT_FALSE(tool_pair_summarization_enabled());
  EXPECT_FALSE(maybe_summarize_tool_pairs(provider, provider_types::ModelConfig("m"), "s", messages, 15, 0));

  nuvex::testing::ScopedEnv on("NUVEX_TOOL_PAIR_SUMMARIZATION", "true");
  EXPECT_TRUE(tool_pair_summarization_enabled());
  provider->own_context = true;
  EXPECT_FALSE(maybe_summarize_tool_pairs(provider, provider_types::ModelConfig("m"), "s", messages, 15, 0));
  EXPECT_TRUE(provider->calls().empty());
}

// A session stored before answer ids were kept unique can hold several
// answers under one id: hiding such a pair by its ids would hide the others.
TEST(MaybeSummarizeToolPairs, SkipsAPairWhoseMessageIdAnotherMessageShares) {
  fakes::SettingsRoot root;
  nuvex::testing::ScopedEnv on("NUVEX_TOOL_PAIR_SUMMARIZATION", "true");
  std::vector<Message> messages;
  add_pairs(messages, 0, 12);
  messages[0].id = "c0";  // the requests of p0 and p1
  messages[2].id = "c0";
  auto provider = provider_with({text_reply("a read")});
  base::log::Capture capture;
  auto task = maybe_summarize_tool_pairs(provider, provider_types::ModelConfig("m"), "sess", messages, 0, 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "Tool pair for 'p0' shares a message id with another message; skipping",
                                   "Tool pair for 'p1' shares a message id with another message; skipping",
                               }));
  std::vector<std::string> ids;
  for (const auto& [id, _] : task->handle.join()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}));
}

TEST(MaybeSummarizeToolPairs, ChecksEachPairAndSummarisesTheRest) {
  fakes::SettingsRoot root;
  nuvex::testing::ScopedEnv on("NUVEX_TOOL_PAIR_SUMMARIZATION", "true");
  std::vector<Message> messages{Message::user().with_text("go")};
  add_pairs(messages, 0, 1);                 // p0: its request fails below
  messages.push_back(request({"s1"}, 200));  // s1 and s2 answered together,
  messages.push_back(request({"s2"}, 201));  // but asked in two messages
  messages.push_back(response({"s1", "s2"}, 202));
  messages.push_back(request({"d1", "d2"}, 203));  // one pair for two calls
  messages.push_back(response({"d1", "d2"}, 204));
  Message unsaved_request = request({"u1"}, 205);
  Message unsaved_response = response({"u1"}, 206);
  unsaved_request.id.reset();
  unsaved_response.id.reset();
  messages.push_back(unsaved_request);
  messages.push_back(unsaved_response);
  add_pairs(messages, 1, 20);  // oldest ten: p0 s1 s2 d1 d2 u1 p1 p2 p3 p4

  auto provider = provider_with(
      {fakes::ScriptedProvider::Reply(std::unexpected(ProviderError::server_error("busy"))), text_reply("did a read")});
  base::log::Capture capture;
  auto task = maybe_summarize_tool_pairs(provider, provider_types::ModelConfig("m"), "sess", messages, 15, 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "Tool pair for 's1' has siblings answered elsewhere; skipping",
                                   "Tool pair for 's2' has siblings answered elsewhere; skipping",
                                   "Expected two persisted messages for tool pair 'u1', found 0",
                               }));

  auto summaries = task->handle.join();
  std::vector<std::string> ids;
  for (const auto& [id, _] : summaries) ids.push_back(id);
  // p0's request failed; d2 shares d1's pair.
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "p1", "p2", "p3", "p4"}));

  const Message& d1 = summaries[0].second;
  EXPECT_EQ(d1.role, conversation::Role::User);
  EXPECT_EQ(d1.created, 204);
  EXPECT_EQ(d1.metadata, agent_only());
  ASSERT_TRUE(d1.id.has_value());
  EXPECT_NE(d1.id, "msg_reply");
  EXPECT_EQ(d1.as_concat_text(), "did a read");

  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.system, kToolPairSummaryPrompt);
    EXPECT_EQ(c.session_id, "sess");
    EXPECT_TRUE(c.tools.empty());
    EXPECT_EQ(c.model_config.thinking_effort(), provider_types::ThinkingEffort::Off);
    EXPECT_TRUE(c.model_config.prompt_cache_disabled());
    ASSERT_EQ(c.messages.size(), 1u);
  }
  const std::string request_text = calls[1].messages[0].as_concat_text();
  EXPECT_NE(request_text.find("[assistant]: "), std::string::npos);
  EXPECT_NE(request_text.find("\n[user]: "), std::string::npos);
  EXPECT_NE(request_text.find("out of d2"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::context_management
