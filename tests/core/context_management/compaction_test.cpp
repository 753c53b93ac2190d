#include "core/context_management/compaction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "context_management/summarize.hpp"
#include "core/context_management/context_tokens.hpp"
#include "core/context_management/prompt_size.hpp"
#include "core/context_management/test_messages.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::context_management {
namespace {

using namespace fixtures;
using conversation::Usage;
using provider_types::ProviderError;

std::string text_of(const Message& m) {
  std::string out;
  for (const auto& block : m.content)
    if (auto* t = block.as<mcp::TextContent>()) out += t->text;
  return out;
}

constexpr std::string_view kLatestUser =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";
constexpr std::string_view kTools =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Continue calling tools as necessary to complete the task.";
constexpr std::string_view kManual =
    "Your context was compacted at the user's request. The previous message contains a summary of the conversation "
    "so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";

TEST(CheckIfCompactionNeeded, ComparesRecordedTotalWithThresholdShareOfLimit) {
  fakes::SettingsRoot root({"NUVEX_AUTO_COMPACT_THRESHOLD"});
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "128000");
  fakes::ScriptedProvider provider;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int32_t total;
    std::optional<double> threshold;
    bool expected;
  } cases[] = {
      {102400, std::nullopt, false},  // exactly 0.8 is not past it
      {102401, std::nullopt, true},  {102401, 0.8, true}, {128000, 1.0, false},
      {200000, 1.5, false},          {1000, 0.0, false},  {1000, -0.5, false},
      {128000, nan, false},          {64001, 0.5, true},
  };
  for (const auto& c : cases) {
    SessionTokenState session{std::nullopt, c.total};
    EXPECT_EQ(check_if_compaction_needed(provider, session, {}, c.threshold).value(), c.expected)
        << c.total << " / " << c.threshold.value_or(-1);
  }
}

TEST(CheckIfCompactionNeeded, ConfiguredThresholdAndProviderOwnedContext) {
  fakes::SettingsRoot root;
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "1000");
  fakes::ScriptedProvider provider;
  SessionTokenState session{std::nullopt, 999};
  for (const char* value : {"1", "0", "-0.2"}) {
    nuvex::testing::ScopedEnv threshold("NUVEX_AUTO_COMPACT_THRESHOLD", value);
    EXPECT_FALSE(check_if_compaction_needed(provider, session, {}).value()) << value;
  }
  {
    nuvex::testing::ScopedEnv threshold("NUVEX_AUTO_COMPACT_THRESHOLD", "not a number");
    EXPECT_TRUE(check_if_compaction_needed(provider, SessionTokenState{std::nullopt, 801}, {}).value());
  }
  provider.own_context = true;
  EXPECT_FALSE(check_if_compaction_needed(provider, session, {}, 0.1).value());
}

TEST(CheckIfCompactionNeeded, CountsAgentVisibleMessagesWithoutRecordedTotal) {
  fakes::SettingsRoot root({"NUVEX_AUTO_COMPACT_THRESHOLD"});
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "1000");
  fakes::ScriptedProvider provider;
  std::vector<Message> messages{Message::user().with_text("hello there"),
                                with_flags(Message::assistant().with_text(std::string(5000, 'x')), true, false),
                                Message::assistant().with_text("general kenobi")};
  const std::int32_t counted = count_context_tokens(messages).value();
  ASSERT_LT(counted, 100);  // the hidden message counts nothing
  const double at = counted / 1000.0;
  EXPECT_FALSE(check_if_compaction_needed(provider, {}, messages, at).value());
  EXPECT_TRUE(check_if_compaction_needed(provider, {}, messages, (counted - 1) / 1000.0).value());
}

TEST(CheckIfCompactionNeeded, ContextLimitErrorIsReturned) {
  fakes::SettingsRoot root;
  nuvex::testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "0");
  fakes::ScriptedProvider provider;
  auto answer = check_if_compaction_needed(provider, SessionTokenState{std::nullopt, 1}, {});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().full_message().find("NUVEX_CONTEXT_LIMIT must be greater than 0"), std::string::npos);
}

// A prompt is refused only when it alone is estimated above the whole
// limit, not at the compaction threshold.
TEST(OversizedPromptRefusal, RefusesOnlyAPromptAboveTheWholeContextLimit) {
  fakes::SettingsRoot root;
  fakes::ScriptedProvider provider;
  const Message prompt = Message::user().with_text(std::string(400, 'x') + " and some words after it");
  const std::int32_t tokens = count_context_tokens(std::span(&prompt, 1)).value();
  const auto refusal = [&](std::int32_t limit) {
    nuvex::testing::ScopedEnv env("NUVEX_CONTEXT_LIMIT", std::to_string(limit).c_str());
    return oversized_prompt_refusal(provider, {}, prompt).value();
  };
  EXPECT_EQ(refusal(tokens), std::nullopt);
  EXPECT_EQ(refusal(tokens - 1), "The prompt is too large for the model: about " + std::to_string(tokens) +
                                     " tokens, more than its whole context window of " + std::to_string(tokens - 1) +
                                     " tokens. It was neither sent nor stored; shorten it or send it in parts.");
  provider.own_context = true;
  EXPECT_EQ(refusal(1), std::nullopt);
  provider.own_context = false;
  nuvex::testing::ScopedEnv unreadable("NUVEX_CONTEXT_LIMIT", "0");
  EXPECT_FALSE(oversized_prompt_refusal(provider, {}, prompt));
}

TEST(CompactMessages, HidesHistoryAndKeepsLatestUserTextAndTurnContext) {
  fakes::SettingsRoot root;
  auto provider = provider_with({text_reply("The summary.", Usage{100, 20, 120, {}, {}})});
  provider_types::ModelConfig config("gpt-4o");
  std::vector<Message> history{
      at(Message::user().with_text("first question"), 10),
      at(Message::assistant().with_text("first answer"), 11),
      at(with_flags(Message::assistant().with_text("a notice"), true, false), 12),
      at(with_flags(Message::user().with_text("old context"), false, true, true), 13),
      at(Message::user().with_text("second question").with_image("aGk=", "image/png"), 14),
      at(with_flags(Message::user().with_text("<turn-context> now"), false, true, true), 5),
  };
  auto result = compact_messages(provider, config, "sess-1", conversation::Conversation(history), false).value();

  const auto& out = result.conversation.messages();
  ASSERT_EQ(out.size(), history.size() + 3);
  for (std::size_t i = 0; i < history.size(); ++i) {
    auto expected = history[i];
    expected.metadata.agent_visible = false;
    EXPECT_EQ(out[i], expected) << i;
  }
  const Message& summary = out[history.size()];
  // A user message: the request repair drops a leading assistant one.
  EXPECT_EQ(summary.role, conversation::Role::User);
  EXPECT_EQ(summary.metadata, agent_only());
  EXPECT_EQ(text_of(summary), "The summary." + std::string(kLatestUser));

  const Message& preserved = out[history.size() + 1];
  EXPECT_EQ(preserved.role, conversation::Role::User);
  EXPECT_EQ(preserved.metadata, agent_only());
  ASSERT_EQ(preserved.content.size(), 1u);  // the image is left out
  EXPECT_EQ(text_of(preserved), "second question");
  EXPECT_TRUE(preserved.id.has_value());

  Message context = out.back();
  EXPECT_EQ(context.id, history.back().id);
  EXPECT_EQ(context.content, history.back().content);
  EXPECT_EQ(context.metadata, history.back().metadata);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_GE(context.created, out[i].created);

  EXPECT_EQ(result.usage.usage.total_tokens, 120);
  EXPECT_EQ(result.retained_tokens, count_context_tokens(out).value());

  // One request: the agent-visible, non-turn-context history in the system prompt, no tools, no thinking.
  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, "sess-1");
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].model_config.thinking_effort(), provider_types::ThinkingEffort::Off);
  EXPECT_TRUE(calls[0].model_config.prompt_cache_disabled());
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(text_of(calls[0].messages[0]), context_management::summarize::kSummaryRequest);
  EXPECT_NE(calls[0].system.find("first question"), std::string::npos);
  EXPECT_NE(calls[0].system.find("second question"), std::string::npos);
  for (const char* absent : {"a notice", "old context", "turn-context"})
    EXPECT_EQ(calls[0].system.find(absent), std::string::npos) << absent;
}

// The conversation is read back in time order, and the clock that dates the
// summary and the copy of the question may be behind the times already
// stored (a clock set back, a row written in milliseconds): what the
// compaction appends never reads before the history, nor out of its order.
TEST(CompactMessages, AppendedMessagesAreNeverOlderThanWhatCameBefore) {
  fakes::SettingsRoot root;
  auto provider = provider_with({text_reply("The summary.", Usage{100, 20, 120, {}, {}})});
  constexpr std::int64_t kAhead = 4'000'000'000;
  std::vector<Message> history{
      at(Message::user().with_text("first question"), kAhead),
      at(Message::assistant().with_text("first answer"), kAhead + 1),
      at(Message::user().with_text("second question"), kAhead + 2),
      at(with_flags(Message::user().with_text("<turn-context> now"), false, true, true), kAhead + 2),
  };
  auto result = compact_messages(provider, provider_types::ModelConfig("gpt-4o"), "sess-1",
                                 conversation::Conversation(history), false)
                    .value();
  const auto& out = result.conversation.messages();
  ASSERT_EQ(out.size(), history.size() + 3);
  EXPECT_TRUE(text_of(out[history.size()]).starts_with("The summary."));
  EXPECT_EQ(text_of(out[history.size() + 1]), "second question");
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i].created, out[i - 1].created) << i;
}

TEST(CompactMessages, ContinuationFollowsManualFlagAndWhatCameLast) {
  fakes::SettingsRoot root;
  const Message ask = Message::user().with_text("do it");
  const Message tool_call = Message::assistant().with_tool_request("c1", call("shell"));
  const Message tool_result = Message::user().with_tool_response("c1", text_result("ok"));
  struct Case {
    const char* name;
    std::vector<Message> history;
    bool manual;
    std::string_view continuation;
    bool preserved;
  } cases[] = {
      {"user text last", {ask}, false, kLatestUser, true},
      {"tool calls after the user text", {ask, tool_call, tool_result}, false, kTools, true},
      {"only tool traffic", {tool_call, tool_result}, false, kTools, false},
      {"manual", {ask}, true, kManual, false},
      {"manual after tools", {ask, tool_call, tool_result}, true, kManual, false},
  };
  for (const auto& c : cases) {
    auto provider = provider_with({text_reply("S.")});
    auto result = compact_messages(provider, provider_types::ModelConfig("m"), "s",
                                   conversation::Conversation(c.history), c.manual);
    ASSERT_TRUE(result) << c.name;
    const auto& out = result->conversation.messages();
    ASSERT_EQ(out.size(), c.history.size() + 1 + (c.preserved ? 1 : 0)) << c.name;
    EXPECT_EQ(text_of(out[c.history.size()]), "S." + std::string(c.continuation)) << c.name;
    if (c.preserved) {
      EXPECT_EQ(text_of(out.back()), "do it") << c.name;
    }
    for (std::size_t i = 0; i < c.history.size(); ++i) EXPECT_FALSE(out[i].metadata.agent_visible) << c.name;
  }
}

// How many of the tool results the system prompt of each request still carries.
std::vector<int> results_per_attempt(const fakes::ScriptedProvider& provider, int results) {
  std::vector<int> kept;
  for (const auto& c : provider.calls()) {
    int n = 0;
    for (int i = 0; i < results; ++i) n += c.system.find("result-" + std::to_string(i) + "-end") != std::string::npos;
    kept.push_back(n);
  }
  return kept;
}

TEST(CompactMessages, ContextLengthLadderThenFixedFailureTexts) {
  fakes::SettingsRoot root;
  std::vector<Message> history{Message::user().with_text("start")};
  for (int i = 0; i < 4; ++i) {
    std::string id = "c" + std::to_string(i);
    history.push_back(Message::assistant().with_tool_request(id, call("read")));
    history.push_back(Message::user().with_tool_response(id, text_result("result-" + std::to_string(i) + "-end")));
  }
  auto too_long = fakes::ScriptedProvider::Reply(std::unexpected(ProviderError::context_length_exceeded("too long")));

  auto provider = provider_with({too_long});
  auto failed =
      compact_messages(provider, provider_types::ModelConfig("m"), "s", conversation::Conversation(history), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_message(),
            "Failed to compact: context limit exceeded even after removing all tool responses");
  EXPECT_EQ(results_per_attempt(*provider, 4), (std::vector<int>{4, 3, 3, 2, 0}));

  // Success on the third attempt stops the ladder there.
  provider = provider_with({too_long, too_long, text_reply("fine")});
  ASSERT_TRUE(
      compact_messages(provider, provider_types::ModelConfig("m"), "s", conversation::Conversation(history), false));
  EXPECT_EQ(results_per_attempt(*provider, 4), (std::vector<int>{4, 3, 3}));

  provider = provider_with({too_long});
  auto nothing = compact_messages(provider, provider_types::ModelConfig("m"), "s",
                                  conversation::Conversation({Message::user().with_text("hi")}), false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().full_message(),
            "Failed to compact: the base prompt (system prompt, tool schemas, and conversation) exceeds the model's "
            "effective context window, and there are no tool responses to remove. Use a model or configuration with "
            "a larger usable context, disable some extensions to reduce the tool-schema payload, or start a new "
            "session.");
  EXPECT_EQ(provider->calls().size(), 1u);

  provider = provider_with({fakes::ScriptedProvider::Reply(std::unexpected(ProviderError::server_error("boom")))});
  auto other =
      compact_messages(provider, provider_types::ModelConfig("m"), "s", conversation::Conversation(history), false);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().full_message().find("boom"), std::string::npos);
  EXPECT_EQ(provider->calls().size(), 1u);
}

TEST(CompactMessages, MissingUsageIsEstimated) {
  fakes::SettingsRoot root;
  auto provider = provider_with({text_reply("A short summary.")});
  auto result = compact_messages(provider, provider_types::ModelConfig("m"), "s",
                                 conversation::Conversation({Message::user().with_text("hello")}), false)
                    .value();
  const auto& usage = result.usage.usage;
  ASSERT_TRUE(usage.input_tokens && usage.output_tokens && usage.total_tokens);
  EXPECT_GT(*usage.input_tokens, 0);
  EXPECT_GT(*usage.output_tokens, 0);
  EXPECT_EQ(*usage.total_tokens, *usage.input_tokens + *usage.output_tokens);
}

TEST(CompactMessages, UserTemplateOverrideIsUsed) {
  fakes::SettingsRoot root;
  ASSERT_TRUE(prompt_template::save_template("compaction.md", "CUSTOM {{ messages }}"));
  auto provider = provider_with({text_reply("S.")});
  ASSERT_TRUE(compact_messages(provider, provider_types::ModelConfig("m"), "s",
                               conversation::Conversation({Message::user().with_text("hello")}), false));
  EXPECT_TRUE(provider->calls().at(0).system.starts_with("CUSTOM "));
}

}  // namespace
}  // namespace nuvex::context_management
