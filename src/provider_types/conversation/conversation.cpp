#include "provider_types/conversation/conversation.hpp"

#include <atomic>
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

const std::vector<Message> Conversation::kEmpty;

namespace {

std::shared_ptr<std::vector<Message>> copy_of(const std::shared_ptr<std::vector<Message>>& list) {
  if (!list) return nullptr;
  return std::make_shared<std::vector<Message>>(*list);
}

}  // namespace

Conversation::Conversation(std::vector<Message> messages)
    : messages_(std::make_shared<std::vector<Message>>(std::move(messages))) {}

Conversation Conversation::shared(std::vector<Message> messages) {
  Conversation conversation(std::move(messages));
  conversation.shared_ = true;
  return conversation;
}

Conversation::Conversation(const Conversation& other)
    : messages_(other.shared_ ? other.messages_ : copy_of(other.messages_)), shared_(other.shared_) {}

Conversation::Conversation(Conversation&& other) noexcept
    : messages_(std::move(other.messages_)), shared_(other.shared_) {}

Conversation& Conversation::operator=(const Conversation& other) {
  if (this == &other) return *this;
  // An ordinary list may be referenced from outside: it takes the copy in
  // place, as a plain vector would.
  if (!shared_ && messages_) {
    *messages_ = other.messages();
    return *this;
  }
  messages_ = other.shared_ ? other.messages_ : copy_of(other.messages_);
  shared_ = other.shared_;
  return *this;
}

Conversation& Conversation::operator=(Conversation&& other) noexcept {
  if (this == &other) return *this;
  if (!shared_ && messages_) {
    *messages_ = std::move(other).into_messages();
    other.messages_.reset();
    return *this;
  }
  messages_ = std::move(other.messages_);
  shared_ = other.shared_;
  return *this;
}

std::vector<Message>& Conversation::own() {
  // A count of one means no other conversation holds the list, and none
  // can take it meanwhile without reading this object. The fence orders
  // this change after the reads of a copy that was let go on another thread.
  if (!messages_) {
    messages_ = std::make_shared<std::vector<Message>>();
  } else if (messages_.use_count() != 1) {
    messages_ = copy_of(messages_);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *messages_;
}

std::vector<Message>& Conversation::messages() {
  auto& list = own();
  shared_ = false;
  return list;
}

void Conversation::clear() {
  if (!shared_ && messages_) {
    messages_->clear();
  } else {
    messages_.reset();
  }
}

std::vector<Message> Conversation::into_messages() && {
  if (!messages_) return {};
  if (shared_ && messages_.use_count() != 1) return *messages_;
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::move(*messages_);
}

void Conversation::push(Message message) {
  auto& list = own();
  const bool has_inference = message.metadata.inference.has_value();
  const bool limit_reached = message.metadata.output_token_limit_reached;

  if (!message.content.empty() || (!has_inference && !limit_reached)) {
    if (!list.empty()) {
      Message& last = list.back();
      if (last.id && message.id && *last.id == *message.id) {
        fold_into(last, std::move(message));
        return;
      }
    }
    list.push_back(std::move(message));
    return;
  }

  // A message without blocks only carries facts about a reply that is
  // already in the list: attach them to it rather than adding an empty turn.
  auto latest = [&](auto&& matches) -> Message* {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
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
  list.push_back(std::move(message));
}

std::vector<Message> Conversation::user_visible_messages() const {
  std::vector<Message> out;
  for (const Message& m : messages()) {
    if (!m.metadata.user_visible) continue;
    Message reduced = m.user_visible_content();
    if (!reduced.content.empty()) out.push_back(std::move(reduced));
  }
  return out;
}

std::vector<Message> Conversation::agent_visible_messages() const {
  return conversation::agent_visible_messages(messages());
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
