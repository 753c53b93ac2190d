#include "agent_engine/inference.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace nuvex::agent_engine::inference {
namespace {

using conversation::MessageContentBlock;
using conversation::ToolRequest;
using conversation::ToolResponse;

bool is_blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Ids refer into the messages, which outlive the set.
void add_response_ids(std::span<const Message> messages, std::unordered_set<std::string_view>& ids) {
  for (const auto& message : messages)
    for (const auto& block : message.content)
      if (const auto* response = block.as<ToolResponse>()) ids.insert(response->id);
}

bool is_thinking(const MessageContentBlock& block) {
  return block.as<conversation::ThinkingContent>() || block.as<conversation::RedactedThinkingContent>();
}

}  // namespace

std::vector<Message> messages_for_provider(const Conversation& conversation, std::size_t turn_length, bool keep_empty) {
  const auto& messages = conversation.messages();
  std::unordered_set<std::string_view> answered;
  add_response_ids(messages, answered);
  const std::size_t turn_start = messages.size() > turn_length ? messages.size() - turn_length : 0;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (!message.metadata.agent_visible) continue;
    // Without the operations' notes: the model is sent none of them, and the
    // tools advertised to each earlier reply are the heaviest part to copy.
    const auto& kept = message.metadata;
    Message copy{message.id,
                 message.role,
                 message.created,
                 {},
                 conversation::MessageMetadata{.user_visible = kept.user_visible,
                                               .agent_visible = kept.agent_visible,
                                               .inference = kept.inference,
                                               .output_token_limit_reached = kept.output_token_limit_reached,
                                               .steer = kept.steer,
                                               .turn_context = kept.turn_context,
                                               .usage = kept.usage,
                                               .operations = std::nullopt}};
    for (const auto& block : message.content)
      if (auto visible = block.filter_for_audience(conversation::Role::Assistant))
        copy.content.push_back(std::move(*visible));
    if (i < turn_start) {
      std::erase_if(copy.content, [&](const MessageContentBlock& block) {
        const auto* request = block.as<ToolRequest>();
        return request && !answered.contains(request->id);
      });
    }
    if (keep_empty || !copy.content.empty()) out.push_back(std::move(copy));
  }
  return out;
}

bool should_infer(const Conversation& conversation, std::size_t turn_length) {
  // Only the last message the model would be sent decides, so it alone is
  // reduced rather than the whole conversation (this runs before every
  // step): when it is left without content the list kept with empty
  // messages ends in it, and otherwise it ends both lists.
  const auto& messages = conversation.messages();
  for (std::size_t i = messages.size(); i > 0; --i) {
    const Message& message = messages[i - 1];
    if (!message.metadata.agent_visible) continue;
    Message copy = message.agent_visible_content();
    const std::size_t turn_start = messages.size() > turn_length ? messages.size() - turn_length : 0;
    if (i - 1 < turn_start) {
      std::unordered_set<std::string_view> answered;
      add_response_ids(messages, answered);
      std::erase_if(copy.content, [&](const MessageContentBlock& block) {
        const auto* request = block.as<ToolRequest>();
        return request && !answered.contains(request->id);
      });
    }
    if (copy.content.empty()) return false;
    return conversation::effective_role(copy) != conversation::EffectiveRole::Assistant;
  }
  return false;
}

bool is_empty_response(const Message& message) {
  return std::ranges::all_of(message.content, [](const MessageContentBlock& block) {
    if (const auto* text = block.as<mcp::TextContent>()) return is_blank(text->text);
    if (const auto* thinking = block.as<conversation::ThinkingContent>())
      return is_blank(thinking->thinking) && thinking->signature.empty();
    return false;
  });
}

std::optional<Message> cancellation_response(std::span<const Message> turn, std::span<const Message> response) {
  std::unordered_set<std::string_view> answered;
  add_response_ids(turn, answered);
  add_response_ids(response, answered);
  std::unordered_set<std::string_view> handled;
  Message closing = Message::user();
  auto walk = [&](std::span<const Message> messages) {
    for (const auto& message : messages)
      for (const auto& block : message.content) {
        const auto* request = block.as<ToolRequest>();
        if (!request || !handled.insert(request->id).second || answered.contains(request->id)) continue;
        closing.content.push_back(MessageContentBlock::tool_response_with_metadata(
            request->id,
            std::unexpected(
                mcp::ErrorData{mcp::kInternalErrorCode, std::string(kCancelledBeforeExecution), std::nullopt}),
            request->metadata));
      }
  };
  walk(turn);
  walk(response);
  if (closing.content.empty()) return std::nullopt;
  return closing;
}

std::optional<std::string> latest_provider_session_id(std::span<const Message> messages,
                                                      std::string_view provider_name) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto& inference = it->metadata.inference;
    if (!inference) continue;
    if (inference->provider != provider_name) return std::nullopt;
    return inference->provider_session_id;
  }
  return std::nullopt;
}

void drop_repeated_tool_call_thinking(std::span<const Message> history, Message& response) {
  if (std::ranges::none_of(response.content, [](const MessageContentBlock& b) { return b.as<ToolRequest>(); })) return;
  std::erase_if(response.content, [&](const MessageContentBlock& block) {
    if (!is_thinking(block)) return false;
    return std::ranges::any_of(history, [&](const Message& earlier) {
      return earlier.role == response.role && std::ranges::find(earlier.content, block) != earlier.content.end();
    });
  });
}

void give_repeated_tool_call_ids_their_own(std::set<std::string>& taken, Message& response) {
  for (auto& block : response.content) {
    auto* request = block.as<ToolRequest>();
    if (!request) continue;
    if (taken.insert(request->id).second) continue;
    for (std::size_t n = 2;; ++n) {
      std::string id = request->id + "_" + std::to_string(n);
      if (taken.insert(id).second) {
        request->id = std::move(id);
        break;
      }
    }
  }
}

bool ends_with_successful_tool_response(std::span<const Message> messages) {
  if (messages.empty()) return false;
  bool any = false;
  for (const auto& block : messages.back().content) {
    const auto* response = block.as<ToolResponse>();
    if (!response) continue;
    if (!response->tool_result || response->tool_result->is_error.value_or(false)) return false;
    any = true;
  }
  return any;
}

}  // namespace nuvex::agent_engine::inference
