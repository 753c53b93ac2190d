#include "core/turn/machine/tool_pair_compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agent_engine/operation.hpp"
#include "base/log.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/turn/machine/inference_telemetry.hpp"

namespace nuvex::turn::machine {

namespace {

using agent_engine::ConversationEffect;
using conversation::Message;

constexpr std::string_view kErrorType = "tool_pair_compaction_error";

bool mentions(const Message& message, std::string_view tool_id) {
  return std::ranges::any_of(message.content, [&](const conversation::MessageContentBlock& block) {
    if (const auto* request = block.as<conversation::ToolRequest>()) return request->id == tool_id;
    if (const auto* response = block.as<conversation::ToolResponse>()) return response->id == tool_id;
    return false;
  });
}

// The stored messages holding the request or the response of `tool_id`.
std::vector<const Message*> tool_pair(const std::vector<Message>& messages, std::string_view tool_id) {
  std::vector<const Message*> pair;
  for (const auto& message : messages)
    if (message.id && mentions(message, tool_id)) pair.push_back(&message);
  return pair;
}

std::size_t tool_request_count(std::span<const Message> messages) {
  std::size_t count = 0;
  for (const auto& message : messages)
    count += static_cast<std::size_t>(std::ranges::count_if(
        message.content, [](const auto& block) { return block.template as<conversation::ToolRequest>() != nullptr; }));
  return count;
}

}  // namespace

ToolPairCompactionOperation::Result ToolPairCompactionOperation::run(const session::Session& session,
                                                                     const conversation::Conversation& conversation,
                                                                     agent_engine::Emitter& emitter) {
  if (!enabled_) return NuvexOperationResult();
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  // The current turn's calls are never summarised.
  const std::size_t protected_count = tool_request_count(turn);
  const auto& messages = conversation.messages();
  const auto ids = context_management::tool_ids_to_summarize(messages, cutoff_, protected_count);
  if (ids.empty()) return NuvexOperationResult();

  NuvexStepResult answer;
  std::set<std::string> hidden;
  for (const auto& id : ids) {
    const auto pair = tool_pair(messages, id);
    if (pair.size() != 2) {
      base::log::warn(
          fmt::format("Expected a tool request/response pair for '{}', found {} messages", id, pair.size()));
      continue;
    }
    if (std::ranges::any_of(
            pair, [&](const Message* m) { return context_management::message_id_shared(messages, *m->id); })) {
      base::log::warn(fmt::format("Tool pair for '{}' shares a message id with another message; skipping", id));
      continue;
    }
    // Parallel calls answered within the same two messages: the first id
    // summarised them all.
    if (std::ranges::any_of(pair, [&](const Message* m) { return hidden.contains(*m->id); })) continue;
    auto requests = pair[0]->get_tool_request_ids();
    requests.merge(pair[1]->get_tool_request_ids());
    auto responses = pair[0]->get_tool_response_ids();
    responses.merge(pair[1]->get_tool_response_ids());
    if (requests != responses) {
      base::log::warn(fmt::format("Tool pair for '{}' has siblings answered elsewhere; skipping", id));
      continue;
    }

    auto span = inference::chat_span(*provider_, model_config_, session.id, name());
    auto summary =
        context_management::summarize_tool_call(*provider_, model_config_, session.id, messages, id, emitter.token());
    if (!summary) span.error_type = std::string(kErrorType);
    inference::finish_chat_span(span);
    if (!summary) {
      base::log::warn("Failed to summarize tool pair: " + summary.error().full_message());
      continue;
    }
    for (const Message* m : pair) {
      hidden.insert(*m->id);
      answer.effects.emplace_back(ConversationEffect::Visibility{*m->id, m->metadata.user_visible, false});
    }
    answer.effects.emplace_back(ConversationEffect::append(std::move(*summary)));
  }
  if (answer.effects.empty()) return NuvexOperationResult();
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
