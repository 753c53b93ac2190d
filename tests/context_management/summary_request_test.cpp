// The summary request of a compaction: the retry ladder over tool responses,
// usage estimates and the rewritten answer.

#include <gtest/gtest.h>

#include <deque>

#include "context_management/summarize.hpp"
#include "context_management/templates.hpp"

namespace nuvex::context_management::summarize {
namespace {

using namespace conversation;
using provider_types::ProviderError;

// Answers each request with the next scripted outcome and keeps the system
// prompts it was sent.
class ScriptedModel : public model::CompactionModel {
 public:
  using Outcome = provider_types::ProviderResult<model::Completion>;
  explicit ScriptedModel(std::deque<Outcome> outcomes) : outcomes_(std::move(outcomes)) {}

  Outcome complete(std::string_view system_prompt, std::span<const Message> messages) const override {
    prompts.emplace_back(system_prompt);
    requests.emplace_back(messages.begin(), messages.end());
    Outcome next = outcomes_.front();
    outcomes_.pop_front();
    return next;
  }

  mutable std::vector<std::string> prompts;
  mutable std::vector<std::vector<Message>> requests;

 private:
  mutable std::deque<Outcome> outcomes_;
};

// One token per byte, plus 10 for a whole request.
class ByteEstimator : public model::TokenEstimator {
 public:
  std::size_t count_chat_tokens(std::string_view system_prompt, std::span<const Message> messages) const override {
    std::size_t n = 10 + system_prompt.size();
    for (const auto& m : messages) n += m.as_concat_text().size();
    return n;
  }
  std::size_t count_text_tokens(std::string_view text) const override { return text.size(); }
};

Message tool_result(std::string text) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{std::move(text), {}, {}});
  return Message::user().with_tool_response("t", std::move(result));
}

ScriptedModel::Outcome too_long() { return std::unexpected(ProviderError::context_length_exceeded("too long")); }

ScriptedModel::Outcome answered(std::string text, Usage usage = {}) {
  return model::Completion{Message::assistant().with_text(text), ProviderUsage("m", usage)};
}

const Templates kTemplates{"History:\n{{ messages }}", "Goal: {{ goal[0] }}"};

std::vector<std::string> texts(std::span<const std::reference_wrapper<const Message>> kept) {
  std::vector<std::string> out;
  for (const Message& m : kept)
    out.push_back(m.as_concat_text().empty() ? *m.content[0].as_tool_response_text() : m.as_concat_text());
  return out;
}

TEST(FilterToolResponses, RemovesFromTheMiddleOutwards) {
  std::vector<Message> messages{Message::user().with_text("ask")};
  for (const char* r : {"r0", "r1", "r2", "r3", "r4"}) messages.push_back(tool_result(r));
  messages.push_back(Message::assistant().with_text("done"));

  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> cases = {
      {0, {"ask", "r0", "r1", "r2", "r3", "r4", "done"}},
      {10, {"ask", "r0", "r2", "r3", "r4", "done"}},  // floors to 0, raised to 1: left of the middle first
      {40, {"ask", "r0", "r3", "r4", "done"}},
      {60, {"ask", "r3", "r4", "done"}},  // r1, r2, r0
      {80, {"ask", "r4", "done"}},        // then r3: the left side has run out
      {100, {"ask", "done"}},
  };
  for (const auto& [percent, kept] : cases) EXPECT_EQ(texts(filter_tool_responses(messages, percent)), kept) << percent;

  const std::vector<Message> none{Message::user().with_text("a")};
  EXPECT_EQ(filter_tool_responses(none, 100).size(), 1u);
  const std::vector<Message> one{tool_result("only")};
  EXPECT_TRUE(filter_tool_responses(one, 10).empty());
}

TEST(Summarize, LadderRemovesToolResponsesUntilTheRequestFits) {
  std::vector<Message> messages{Message::user().with_text("ask")};
  for (const char* r : {"r0", "r1", "r2", "r3"}) messages.push_back(tool_result(r));
  ScriptedModel model({too_long(), too_long(), too_long(), too_long(), too_long()});
  auto result = summarize(model, nullptr, kTemplates, messages);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Failed to compact: context limit exceeded even after removing all tool responses");
  // 0, 1 (10 % raised to 1), 1, 2 and 4 of the four left out.
  std::vector<std::size_t> responses_sent;
  for (const auto& prompt : model.prompts) {
    std::size_t n = 0;
    for (auto at = prompt.find("tool_response:"); at != std::string::npos; at = prompt.find("tool_response:", at + 1))
      ++n;
    responses_sent.push_back(n);
  }
  EXPECT_EQ(responses_sent, (std::vector<std::size_t>{4, 3, 3, 2, 0}));
  EXPECT_EQ(model.prompts.front(),
            "History:\n[user]: ask\n[user]: tool_response: r0\n[user]: tool_response: r1\n"
            "[user]: tool_response: r2\n[user]: tool_response: r3");
  ASSERT_EQ(model.requests.front().size(), 1u);
  EXPECT_EQ(model.requests.front()[0].as_concat_text(), kSummaryRequest);
  EXPECT_EQ(model.requests.front()[0].role, Role::User);
}

TEST(Summarize, FailuresThatEndTheRequest) {
  const std::vector<Message> plain{Message::user().with_text("ask")};
  ScriptedModel no_tools({too_long()});
  auto nothing = summarize(no_tools, nullptr, kTemplates, plain);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().message().starts_with(
      "Failed to compact: the base prompt (system prompt, tool schemas, and conversation) exceeds"));
  EXPECT_EQ(no_tools.prompts.size(), 1u);

  const std::vector<Message> with_tool{tool_result("r")};
  ScriptedModel server({too_long(), std::unexpected(ProviderError::server_error("overloaded"))});
  auto other = summarize(server, nullptr, kTemplates, with_tool);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), ProviderError::server_error("overloaded").display());
  EXPECT_EQ(server.prompts.size(), 2u);

  ScriptedModel unused({});
  auto broken = summarize(unused, nullptr, Templates{"{% if %}", ""}, plain);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(unused.prompts.empty());
}

TEST(Summarize, AnswerBecomesTheSummaryWithEstimatedUsage) {
  const std::vector<Message> messages{Message::user().with_text("ask")};
  const std::string answer = "<analysis>x</analysis>\n{\"goal\": [\"ship\"]}";
  ByteEstimator estimator;

  ScriptedModel model({answered(answer)});
  auto result = summarize(model, &estimator, kTemplates, messages);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->first.as_concat_text(), "Goal: ship");
  const Usage& usage = result->second.usage;
  // Estimated before the answer is rewritten.
  EXPECT_EQ(usage.input_tokens, static_cast<std::int32_t>(10 + model.prompts[0].size() + kSummaryRequest.size()));
  EXPECT_EQ(usage.output_tokens, static_cast<std::int32_t>(answer.size()));
  EXPECT_EQ(usage.total_tokens, *usage.input_tokens + *usage.output_tokens);

  // Reported counts stay; a total is replaced by their sum.
  ScriptedModel reported({answered("plain summary", Usage{5, 7, 100, std::nullopt, std::nullopt})});
  auto kept = summarize(reported, &estimator, kTemplates, messages);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first.as_concat_text(), "plain summary");
  EXPECT_EQ(kept->second.usage.total_tokens, 12);

  // Without an estimator the usage is the provider's.
  ScriptedModel bare({answered("plain", Usage{std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt})});
  auto as_given = summarize(bare, nullptr, kTemplates, messages);
  ASSERT_TRUE(as_given);
  EXPECT_FALSE(as_given->second.usage.input_tokens);
  EXPECT_FALSE(as_given->second.usage.total_tokens);
}

}  // namespace
}  // namespace nuvex::context_management::summarize
