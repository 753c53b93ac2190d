#include "context_management/summarize.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "context_management/format.hpp"
#include "context_management/structured.hpp"
#include "context_management/templates.hpp"

namespace nuvex::context_management::summarize {

namespace {

using conversation::Message;

constexpr std::string_view kNothingToRemove =
    "Failed to compact: the base prompt (system prompt, tool schemas, and conversation) exceeds the model's "
    "effective context window, and there are no tool responses to remove. Use a model or configuration with a "
    "larger usable context, disable some extensions to reduce the tool-schema payload, or start a new session.";
constexpr std::string_view kAllRemoved =
    "Failed to compact: context limit exceeded even after removing all tool responses";

std::int32_t saturated(std::int64_t count) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t saturated(std::size_t count) {
  return saturated(static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

std::string conversation_text(std::span<const std::reference_wrapper<const Message>> messages) {
  std::size_t hint = 0;
  for (const Message& m : messages) hint += format::compacting_size_hint(m);
  std::string out;
  // Reserved pages are not touched until written: an estimate on the high
  // side costs address space, not memory.
  out.reserve(hint + hint / 4);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += '\n';
    format::append_message_for_compacting(out, messages[i]);
  }
  return out;
}

base::Json::object_t SummarizeContext::to_context() const& {
  base::Json::object_t out;
  out["messages"] = messages;
  return out;
}

base::Json::object_t SummarizeContext::to_context() && {
  base::Json::object_t out;
  out["messages"] = std::move(messages);
  return out;
}

base::Result<model::Completion> summarize(const model::CompactionModel& model, const model::TokenEstimator* estimator,
                                          const Templates& templates, std::span<const Message> messages) {
  const bool any_tool_response = std::ranges::any_of(messages, has_tool_response);
  const std::vector<Message> request{Message::user().with_text(kSummaryRequest)};

  for (std::size_t attempt = 0; attempt < kRetryLadder.size(); ++attempt) {
    const auto kept = filter_tool_responses(messages, kRetryLadder[attempt]);
    auto system_prompt =
        templates::render(templates.compaction_prompt, SummarizeContext{conversation_text(kept)}.to_context());
    if (!system_prompt) return std::unexpected(system_prompt.error().to_error());

    auto answer = model.complete(*system_prompt, request);
    if (answer) {
      auto& [response, usage] = *answer;
      ensure_usage_tokens(usage, estimator, *system_prompt, request, response);
      apply_structured_summary(response, templates.summary);
      return std::move(*answer);
    }
    if (answer.error().kind() != provider_types::ProviderError::Kind::ContextLengthExceeded)
      return std::unexpected(answer.error().into_error());
    if (!any_tool_response) return base::fail(std::string(kNothingToRemove));
    if (attempt + 1 == kRetryLadder.size()) return base::fail(std::string(kAllRemoved));
  }
  return base::fail(std::string(kAllRemoved));  // not reached: the last rung returns above
}

bool has_tool_response(const Message& message) {
  return std::ranges::any_of(message.content,
                             [](const auto& block) { return block.template as<conversation::ToolResponse>(); });
}

std::vector<std::reference_wrapper<const Message>> filter_tool_responses(std::span<const Message> messages,
                                                                         std::uint32_t percent) {
  std::vector<std::reference_wrapper<const Message>> out(messages.begin(), messages.end());
  if (percent == 0) return out;
  std::vector<std::size_t> with_responses;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (has_tool_response(messages[i])) with_responses.push_back(i);
  const std::size_t n = with_responses.size();
  if (n == 0) return out;

  const std::size_t to_remove = std::min(n, std::max<std::size_t>(1, n * percent / 100));
  std::vector<bool> removed(messages.size(), false);
  // Alternately left of the middle (moving left) and from the middle
  // (moving right), left first; one side used up, the other goes on.
  std::size_t left = n / 2, right = n / 2;
  for (std::size_t picked = 0; picked < to_remove; ++picked) {
    const bool take_left = left > 0 && (picked % 2 == 0 || right == n);
    removed[with_responses[take_left ? --left : right++]] = true;
  }
  out.clear();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (!removed[i]) out.emplace_back(messages[i]);
  return out;
}

void ensure_usage_tokens(conversation::ProviderUsage& usage, const model::TokenEstimator* estimator,
                         std::string_view system_prompt, std::span<const Message> request, const Message& response) {
  if (!estimator) return;
  auto& counts = usage.usage;
  if (!counts.input_tokens) counts.input_tokens = saturated(estimator->count_chat_tokens(system_prompt, request));
  if (!counts.output_tokens) {
    std::string text;
    for (const auto& block : response.content) {
      if (&block != &response.content.front()) text += ' ';
      text += block.display_text();
    }
    counts.output_tokens = saturated(estimator->count_text_tokens(text));
  }
  if (counts.input_tokens && counts.output_tokens)
    counts.total_tokens = saturated(std::int64_t{*counts.input_tokens} + *counts.output_tokens);
}

void apply_structured_summary(Message& response, std::string_view summary_template) {
  auto summary = structured::StructuredSummary::parse(response.as_concat_text());
  if (!summary) return;
  auto rendered = templates::render(summary_template, summary->to_context());
  if (!rendered) {
    base::log::warn("Failed to render structured compaction summary, keeping raw output: " +
                    rendered.error().display());
    return;
  }
  if (base::trim_white_space(*rendered).empty()) {
    base::log::warn("Structured compaction summary rendered empty (broken template override?), keeping raw output");
    return;
  }
  response.content.clear();
  response.content.push_back(conversation::MessageContentBlock::text(std::move(*rendered)));
}

}  // namespace nuvex::context_management::summarize
