#include "provider_types/conversation/conversation.hpp"

#include <iterator>

namespace nuvex::conversation {

namespace {

// Streaming replies arrive in small pieces; joining text and thinking pieces
// here keeps a reply as one block instead of hundreds.
void fold_into(Message& last, Message&& chunk) {
  if (chunk.metadata.inference) last.metadata.inference = std::move(chunk.metadata.inference);
  last.metadata.output_token_limit_reached =
      last.metadata.output_token_limit_reached || chunk.metadata.output_token_limit_reached;

  if (!last.content.empty() && chunk.content.size() == 1) {
    MessageContentBlock& tail = last.content.back();
    MessageContentBlock& piece = chunk.content.front();
    if (auto* a = tail.as<mcp::TextContent>(); a) {
      if (auto* b = piece.as<mcp::TextContent>(); b && same_audience(a->annotations, b->annotations)) {
        a->text += b->text;
        return;
      }
    }
    if (auto* a = tail.as<ThinkingContent>(); a) {
      if (auto* b = piece.as<ThinkingContent>(); b && (a->signature.empty() || a->signature == b->signature)) {
        a->thinking += b->thinking;
        if (!b->signature.empty()) a->signature = std::move(b->signature);
        return;
      }
    }
    last.content.push_back(std::move(piece));
    return;
  }
  last.content.insert(last.content.end(), std::make_move_iterator(chunk.content.begin()),
                      std::make_move_iterator(chunk.content.end()));
}

}  // namespace

void Conversation::push(Message message) {
  const bool has_inference = message.metadata.inference.has_value();
  const bool limit_reached = message.metadata.output_token_limit_reached;

  if (!message.content.empty() || (!has_inference && !limit_reached)) {
    if (!messages_.empty()) {
      Message& last = messages_.back();
      if (last.id && message.id && *last.id == *message.id) {
        fold_into(last, std::move(message));
        return;
      }
    }
    messages_.push_back(std::move(message));
    return;
  }

  // A message without blocks only carries facts about a reply that is
  // already in the list: attach them to it rather than adding an empty turn.
  auto latest = [&](auto&& matches) -> Message* {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
      if (it->role == message.role && it->metadata.user_visible && matches(*it)) return &*it;
    return nullptr;
  };

  if (!limit_reached) {
    if (Message* target = latest([](const Message&) { return true; }))
      target->metadata.inference = std::move(message.metadata.inference);
    return;
  }

  if (message.id) {
    if (Message* target = latest([&](const Message& m) { return m.id == message.id; })) {
      if (has_inference) target->metadata.inference = std::move(message.metadata.inference);
      target->metadata.output_token_limit_reached = true;
      return;
    }
  }
  // The user still needs to learn that the reply was cut short.
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  messages_.push_back(std::move(message));
}

std::vector<Message> Conversation::user_visible_messages() const {
  std::vector<Message> out;
  for (const Message& m : messages_) {
    if (!m.metadata.user_visible) continue;
    Message reduced = m.user_visible_content();
    if (!reduced.content.empty()) out.push_back(std::move(reduced));
  }
  return out;
}

std::vector<Message> Conversation::agent_visible_messages() const {
  return conversation::agent_visible_messages(messages_);
}

std::vector<Message> agent_visible_messages(std::span<const Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (!m.metadata.agent_visible) continue;
    Message reduced = m.agent_visible_content();
    if (!reduced.content.empty()) out.push_back(std::move(reduced));
  }
  return out;
}

Json to_json(const Conversation& conversation) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(conversation.size());
  for (const Message& m : conversation) items.push_back(to_json(m));
  return out;
}

Result<Conversation> from_json(Json& value, Tag<Conversation>) {
  if (!value.is_array()) return std::unexpected(base::invalid_type(value, "a sequence"));
  auto& items = value.get_ref<Json::array_t&>();
  std::vector<Message> messages;
  messages.reserve(items.size());
  for (Json& item : items) messages.push_back(NUVEX_TRY(from_json(item, Tag<Message>{})));
  return Conversation(std::move(messages));
}

}  // namespace nuvex::conversation
