#include "core/context_management/compaction.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction_model.hpp"
#include "core/context_management/context_tokens.hpp"
#include "core/context_management/token_estimator.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "store/config/config.hpp"

namespace nuvex::context_management {

namespace {

using conversation::Message;
using conversation::MessageMetadata;

constexpr std::string_view kManualContinuation =
    "Your context was compacted at the user's request. The previous message contains a summary of the conversation "
    "so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";
constexpr std::string_view kLatestUserContinuation =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";
constexpr std::string_view kToolsContinuation =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Continue calling tools as necessary to complete the task.";

MessageMetadata agent_only() {
  MessageMetadata m;
  m.user_visible = false;
  m.agent_visible = true;
  return m;
}

struct PreservedUserMessage {
  Message message;
  std::size_t index;
  bool most_recent;
};

// The latest user text the agent sees, so the model keeps the request it was
// working on word for word.
std::optional<PreservedUserMessage> preserved_user_message(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    if (!m.metadata.agent_visible || m.metadata.turn_context || m.role != conversation::Role::User) continue;
    Message seen = m.agent_visible_content();
    bool has_text = false;
    bool has_tool_block = false;
    for (const auto& block : seen.content) {
      has_text |= block.as<mcp::TextContent>() != nullptr;
      has_tool_block |= block.as<conversation::ToolRequest>() || block.as<conversation::ToolResponse>();
    }
    if (!has_text || has_tool_block) continue;

    Message copy = Message::user().with_generated_id().with_metadata(agent_only());
    for (auto& block : seen.content)
      if (block.as<mcp::TextContent>()) copy.content.push_back(std::move(block));
    bool most_recent = std::all_of(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1, messages.end(),
                                   [](const Message& after) { return after.metadata.turn_context; });
    return PreservedUserMessage{std::move(copy), i, most_recent};
  }
  return std::nullopt;
}

}  // namespace

double configured_auto_compact_threshold() {
  auto value = config::Config::global().get_param<double>(kAutoCompactThresholdKey);
  return value ? *value : kDefaultAutoCompactThreshold;
}

base::Result<bool> check_if_compaction_needed(const provider_types::Provider& provider,
                                              const SessionTokenState& session,
                                              std::span<const conversation::Message> messages,
                                              std::optional<double> threshold, const base::CancellationToken& token) {
  if (provider.manages_own_context()) return false;
  const double t = threshold ? *threshold : configured_auto_compact_threshold();

  const auto model_config = session.model_config ? *session.model_config : provider_types::ModelConfig("unknown");
  auto limit = context_limit::get_context_limit(provider, model_config.model_name, token);
  if (!limit) return std::unexpected(limit.error().into_error());

  double current = 0;
  if (session.total_tokens) {
    current = *session.total_tokens;
  } else {
    // A conversation that stays under the threshold even at one token per
    // byte needs no count; most first turns are such, and the count would
    // load the encoder's vocabulary on the way to the first model call.
    const std::size_t bound = context_tokens_upper_bound(messages);
    if (bound <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
        !(static_cast<double>(bound) / static_cast<double>(*limit) > t))
      return false;
    current = NUVEX_TRY(count_context_tokens(messages));
  }
  const double ratio = current / static_cast<double>(*limit);
  // Comparisons with NaN are false, so a NaN threshold or ratio never compacts.
  return t > 0 && t < 1 && ratio > t;
}

base::Result<context_management::summarize::Templates> compaction_templates() {
  context_management::summarize::Templates templates;
  templates.compaction_prompt = NUVEX_TRY(prompt_template::template_source("compaction.md"));
  templates.summary = NUVEX_TRY(prompt_template::template_source("compaction_summary.md"));
  return templates;
}

base::Result<CompactionResult> compact_messages(std::shared_ptr<const provider_types::Provider> provider,
                                                const provider_types::ModelConfig& model_config,
                                                std::string_view session_id,
                                                const conversation::Conversation& conversation, bool manual,
                                                const base::CancellationToken& token) {
  base::log::info("Performing message compaction", {{"span", "compact_messages"}});
  const std::vector<Message>& messages = conversation.messages();

  std::optional<PreservedUserMessage> preserved;
  if (!manual) preserved = preserved_user_message(messages);

  std::vector<Message> to_summarize;
  for (const auto& m : messages)
    if (!m.metadata.turn_context && m.metadata.agent_visible) to_summarize.push_back(m);

  auto templates = NUVEX_TRY(compaction_templates());
  NuvexCompactionModel model(std::move(provider), model_config, std::string(session_id), token);
  NuvexTokenEstimator estimator;
  auto [summary, usage] =
      NUVEX_TRY(context_management::summarize::summarize(model, &estimator, templates, to_summarize));

  std::vector<Message> out;
  out.reserve(messages.size() + 3);
  for (const auto& m : messages) {
    out.push_back(m);
    out.back().metadata.agent_visible = false;
  }

  // The summary is the model's memory of the conversation, handed to it as
  // the first thing it reads: a request must open with a user message, and
  // the request repair drops a leading assistant message, which would take
  // the whole summary with it. Only its text goes on (a reasoning block has
  // no place in a user message), in a message of its own: the provider's
  // response id may be one an earlier reply of the session already carries
  // (servers reuse them), and a stored id would make the save take the
  // summary for that row.
  std::string_view continuation = manual                                ? kManualContinuation
                                  : preserved && preserved->most_recent ? kLatestUserContinuation
                                                                        : kToolsContinuation;
  Message joined = Message::user().with_generated_id().with_metadata(agent_only());
  for (auto& block : summary.content)
    if (block.as<mcp::TextContent>()) joined.content.push_back(std::move(block));
  joined.content.push_back(conversation::MessageContentBlock::text(std::string(continuation)));

  // What the compaction appends is read back in time order, and the copy of
  // the user's text was made before the summarising call: each appended
  // message takes at least the time of everything before it, so the clock
  // (whole seconds, and free to step back) cannot put it ahead of the summary.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (const auto& m : out) latest = std::max(latest, m.created);
  const auto append = [&](Message m) {
    m.created = std::max(m.created, latest);
    latest = m.created;
    out.push_back(std::move(m));
  };
  append(std::move(joined));
  if (preserved) {
    append(std::move(preserved->message));
    for (std::size_t j = messages.size(); j-- > preserved->index + 1;) {
      const Message& m = messages[j];
      if (!m.metadata.turn_context || !m.metadata.agent_visible) continue;
      append(m);
      break;
    }
  }

  std::int32_t retained = 0;
  if (auto counted = count_context_tokens(out)) {
    retained = *counted;
  } else {
    base::log::warn("Failed to count retained context tokens, using billable output tokens: " +
                    counted.error().full_message());
    retained = usage.usage.output_tokens.value_or(0);
  }
  return CompactionResult{std::move(usage), conversation::Conversation(std::move(out)), retained};
}

}  // namespace nuvex::context_management
