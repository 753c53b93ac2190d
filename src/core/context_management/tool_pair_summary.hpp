#pragma once

// Tool-pair summarisation: during a long turn the oldest tool calls, each a
// request and its response, are replaced in what the model sees by one
// short user message the model wrote about the call. Off unless the
// settings ask for it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/task_pool.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::context_management {

inline constexpr std::string_view kToolPairSummarizationKey = "NUVEX_TOOL_PAIR_SUMMARIZATION";
inline constexpr std::string_view kToolCallCutoffKey = "NUVEX_TOOL_CALL_CUTOFF";
// Tool requests beyond the cutoff before a batch starts, and the batch size.
inline constexpr std::size_t kToolPairTriggerMargin = 10;
inline constexpr std::size_t kToolPairBatchSize = 10;

inline constexpr std::string_view kToolPairSummaryPrompt =
    "Your task is to summarize a tool call & response pair to save tokens.\n"
    "\n"
    "Reply with a single message that describes what happened. Typically a tool call\n"
    "asks for something using a bunch of parameters and then the result is also some\n"
    "structured output. So the tool might ask to look up something on github and the\n"
    "reply might be a json document. So you could reply with something like:\n"
    "\n"
    "\"A call to github was made to get the project status\"\n"
    "\n"
    "if that is what it was.\n";

using ToolPairSummary = std::pair<std::string, conversation::Message>;

// The summaries of one batch, in the order of the ids, and the means to stop
// it: cancelling ends the request in flight and skips the rest.
struct ToolPairSummaryTask {
  base::JoinHandle<std::vector<ToolPairSummary>> handle;
  base::CancellationToken token;

  void abort() const { token.cancel(); }
};

bool tool_pair_summarization_enabled();

// The number of tool requests left alone beyond the trigger margin, scaled
// to the tokens the threshold allows; a threshold outside (0, 1] counts as
// 0.8. Always between 10 and 500.
std::size_t compute_tool_call_cutoff(std::size_t context_limit, double threshold);

// The oldest ids (at most 10) once more than cutoff + 10 tool requests the
// agent sees are outside the newest `protected_count`; none otherwise.
std::vector<std::string> tool_ids_to_summarize(std::span<const conversation::Message> messages, std::size_t cutoff,
                                               std::size_t protected_count);

// The agent-visible messages holding the request and the response of `tool_id`.
base::Result<std::vector<conversation::Message>> agent_visible_tool_pair(
    std::span<const conversation::Message> messages, std::string_view tool_id);

// Whether more than one of `messages` carries the message id `id`. A pair is
// hidden by its messages' ids, so such an id would hide the others too; a
// session stored before answer ids were kept unique can hold one.
bool message_id_shared(std::span<const conversation::Message> messages, std::string_view id);

// Picks the pairs to summarise, drops those that are not one stored request
// message and one stored response message answering each other alone, under
// ids no other message shares, and summarises the rest on one background
// task. None when there is nothing to do.
std::optional<ToolPairSummaryTask> maybe_summarize_tool_pairs(std::shared_ptr<const provider_types::Provider> provider,
                                                              provider_types::ModelConfig model_config,
                                                              std::string session_id,
                                                              std::span<const conversation::Message> messages,
                                                              std::size_t cutoff, std::size_t protected_count);

// The model's account of one pair as a user message only the agent sees,
// dated at the later message of the pair.
base::Result<conversation::Message> summarize_tool_call(const provider_types::Provider& provider,
                                                        const provider_types::ModelConfig& model_config,
                                                        std::string_view session_id,
                                                        std::span<const conversation::Message> messages,
                                                        std::string_view tool_id,
                                                        const base::CancellationToken& token = {});

}  // namespace nuvex::context_management
