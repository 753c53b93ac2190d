#include "core/context_management/tool_pair_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/log.hpp"
#include "context_management/format.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::context_management {

namespace {

using conversation::Message;

constexpr std::size_t kMinCutoff = 10;
constexpr std::size_t kMaxCutoff = 500;

bool mentions(const Message& m, std::string_view tool_id) {
  return std::ranges::any_of(m.content, [&](const conversation::MessageContentBlock& block) {
    if (auto* request = block.as<conversation::ToolRequest>()) return request->id == tool_id;
    if (auto* response = block.as<conversation::ToolResponse>()) return response->id == tool_id;
    return false;
  });
}

// The pairs that pass every check, in id order.
std::vector<std::string> checked_ids(std::span<const Message> messages, const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  std::set<std::pair<std::string, std::string>> seen_pairs;
  for (const auto& id : ids) {
    auto pair = agent_visible_tool_pair(messages, id);
    if (!pair) {
      base::log::warn("Failed to identify tool pair for summarization: " + pair.error().full_message());
      continue;
    }
    if (pair->size() != 2) {
      base::log::warn(
          fmt::format("Expected a tool request/response pair for '{}', found {} messages", id, pair->size()));
      continue;
    }
    const Message& first = (*pair)[0];
    const Message& second = (*pair)[1];
    std::set<std::string> requests = first.get_tool_request_ids();
    requests.merge(second.get_tool_request_ids());
    std::set<std::string> responses = first.get_tool_response_ids();
    responses.merge(second.get_tool_response_ids());
    if (requests != responses) {
      base::log::warn(fmt::format("Tool pair for '{}' has siblings answered elsewhere; skipping", id));
      continue;
    }
    if (!first.id || !second.id) {
      base::log::warn(fmt::format("Expected two persisted messages for tool pair '{}', found {}", id,
                                  int(first.id.has_value()) + int(second.id.has_value())));
      continue;
    }
    if (message_id_shared(messages, *first.id) || message_id_shared(messages, *second.id)) {
      base::log::warn(fmt::format("Tool pair for '{}' shares a message id with another message; skipping", id));
      continue;
    }
    // Several calls answered within the same two messages make one summary.
    if (!seen_pairs.insert(std::minmax(*first.id, *second.id)).second) continue;
    kept.push_back(id);
  }
  return kept;
}

}  // namespace

bool message_id_shared(std::span<const Message> messages, std::string_view id) {
  return std::ranges::count_if(messages, [&](const Message& m) { return m.id && *m.id == id; }) > 1;
}

bool tool_pair_summarization_enabled() {
  auto value = config::Config::global().get_param<bool>(kToolPairSummarizationKey);
  return value && *value;
}

std::size_t compute_tool_call_cutoff(std::size_t context_limit, double threshold) {
  const double t = threshold > 0 && threshold <= 1 ? threshold : 0.8;
  const auto tokens = static_cast<std::size_t>(t * static_cast<double>(context_limit));
  return std::clamp(tokens * 3 / 20000, kMinCutoff, kMaxCutoff);
}

std::vector<std::string> tool_ids_to_summarize(std::span<const Message> messages, std::size_t cutoff,
                                               std::size_t protected_count) {
  std::vector<std::string> ids;
  for (const auto& m : messages) {
    if (!m.metadata.agent_visible) continue;
    for (const auto& block : m.content)
      if (auto* request = block.as<conversation::ToolRequest>()) ids.push_back(request->id);
  }
  const std::size_t counted = ids.size() > protected_count ? ids.size() - protected_count : 0;
  if (counted <= cutoff + kToolPairTriggerMargin) return {};
  ids.resize(std::min(kToolPairBatchSize, ids.size()));
  return ids;
}

base::Result<std::vector<Message>> agent_visible_tool_pair(std::span<const Message> messages,
                                                           std::string_view tool_id) {
  std::vector<Message> pair;
  bool has_request = false;
  bool has_response = false;
  for (const auto& m : messages) {
    if (!m.metadata.agent_visible || !mentions(m, tool_id)) continue;
    has_request |= m.get_tool_request_ids().contains(std::string(tool_id));
    has_response |= m.get_tool_response_ids().contains(std::string(tool_id));
    pair.push_back(m);
  }
  if (!has_request || !has_response)
    return base::fail("No agent-visible tool pair found for tool id: " + std::string(tool_id));
  return pair;
}

std::optional<ToolPairSummaryTask> maybe_summarize_tool_pairs(std::shared_ptr<const provider_types::Provider> provider,
                                                              provider_types::ModelConfig model_config,
                                                              std::string session_id, std::span<const Message> messages,
                                                              std::size_t cutoff, std::size_t protected_count) {
  if (!tool_pair_summarization_enabled() || provider->manages_own_context()) return std::nullopt;
  auto ids = tool_ids_to_summarize(messages, cutoff, protected_count);
  if (ids.empty()) return std::nullopt;
  ids = checked_ids(messages, ids);
  if (ids.empty()) return std::nullopt;

  base::CancellationToken token;
  auto handle =
      base::spawn([provider = std::move(provider), model_config = std::move(model_config),
                   session_id = std::move(session_id),
                   // The task's own copy, taken only when there is something to summarise.
                   messages = std::vector<Message>(messages.begin(), messages.end()), ids = std::move(ids), token]() {
        std::vector<ToolPairSummary> summaries;
        for (const auto& id : ids) {
          if (token.is_cancelled()) break;
          auto summary = summarize_tool_call(*provider, model_config, session_id, messages, id, token);
          if (summary) {
            summaries.emplace_back(id, std::move(*summary));
          } else {
            base::log::warn("Failed to summarize tool pair: " + summary.error().full_message());
          }
        }
        return summaries;
      });
  return ToolPairSummaryTask{std::move(handle), std::move(token)};
}

base::Result<Message> summarize_tool_call(const provider_types::Provider& provider,
                                          const provider_types::ModelConfig& model_config, std::string_view session_id,
                                          std::span<const Message> messages, std::string_view tool_id,
                                          const base::CancellationToken& token) {
  base::log::debug("summarize_tool_call", {{"span", "summarize_tool_call"}, {"tool_id", tool_id}});
  auto pair = NUVEX_TRY(agent_visible_tool_pair(messages, tool_id));
  std::string text;
  for (const auto& m : pair) {
    if (!text.empty()) text += '\n';
    text += context_management::format::format_message_for_compacting(m);
  }
  std::vector<Message> request{Message::user().with_text(text)};
  auto answer =
      providers::complete_one_shot(provider, model_config, session_id, kToolPairSummaryPrompt, request, {}, token);
  if (!answer) return std::unexpected(answer.error().into_error());

  Message summary = std::move(answer->first);
  summary.role = conversation::Role::User;
  summary.created = pair.back().created;
  summary.metadata = conversation::MessageMetadata{};
  summary.metadata.user_visible = false;
  summary.id = Message::generate_id();
  return summary;
}

}  // namespace nuvex::context_management
