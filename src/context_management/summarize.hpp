#pragma once

// The summary request of a compaction: the conversation as text inside the
// compaction prompt, retried with ever fewer tool responses while the model
// says the request is too long, and the answer turned into the summary the
// agent keeps.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "context_management/model.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::context_management::summarize {

// The two template texts of one compaction, as the prompt-template registry
// gave them (a user's override or the built-in text).
struct Templates {
  std::string compaction_prompt;  // "compaction.md"
  std::string summary;            // "compaction_summary.md"
};

// The context of "compaction.md".
struct SummarizeContext {
  // The messages to summarise, each in its compacting text form, one per line.
  std::string messages;

  base::Json::object_t to_context() const&;
  // Moves the text into the context: it can be the whole conversation.
  base::Json::object_t to_context() &&;
};

// The messages in their compacting text form, joined with "\n".
std::string conversation_text(std::span<const std::reference_wrapper<const conversation::Message>> messages);

// The percentages of the tool-response messages left out on successive
// attempts.
inline constexpr std::array<std::uint32_t, 5> kRetryLadder{0, 10, 20, 50, 100};

inline constexpr std::string_view kSummaryRequest =
    "Please summarize the conversation history provided in the system prompt.";

// Asks the model for a summary of `messages`. A context-length error leads
// to the next rung of the ladder while there are tool responses to leave
// out; any other provider error, or a template error, ends the request.
base::Result<model::Completion> summarize(const model::CompactionModel& model, const model::TokenEstimator* estimator,
                                          const Templates& templates, std::span<const conversation::Message> messages);

bool has_tool_response(const conversation::Message& message);

// The messages left after removing `percent` per cent (at least one) of
// those carrying tool responses, taken from the middle outwards, since the
// first and the latest results matter most. The tool requests stay.
std::vector<std::reference_wrapper<const conversation::Message>> filter_tool_responses(
    std::span<const conversation::Message> messages, std::uint32_t percent);

// Fills the input and output counts the provider left out with estimates,
// and then the total when both are known. Without an estimator nothing
// changes.
void ensure_usage_tokens(conversation::ProviderUsage& usage, const model::TokenEstimator* estimator,
                         std::string_view system_prompt, std::span<const conversation::Message> request,
                         const conversation::Message& response);

// Replaces the response's content by one text block holding the structured
// summary found in its text, laid out by `summary_template`. The raw answer
// stays when it holds no structured summary, and also (with a warning in the
// log) when the template fails or renders nothing. Role, id, time and
// metadata are never touched.
void apply_structured_summary(conversation::Message& response, std::string_view summary_template);

}  // namespace nuvex::context_management::summarize
