#pragma once

// The ordered list of messages of one chat. `push` folds the partial messages
// of a streamed reply into the message they continue.

#include <span>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation {

class Conversation {
 public:
  Conversation() = default;
  explicit Conversation(std::vector<Message> messages) : messages_(std::move(messages)) {}

  void push(Message message);
  std::vector<Message> user_visible_messages() const;
  std::vector<Message> agent_visible_messages() const;
  void clear() { messages_.clear(); }
  void truncate(std::size_t n) {
    if (messages_.size() > n) messages_.resize(n);
  }

  const std::vector<Message>& messages() const { return messages_; }
  std::vector<Message>& messages() { return messages_; }
  std::vector<Message> into_messages() && { return std::move(messages_); }
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }

  bool operator==(const Conversation&) const = default;

 private:
  std::vector<Message> messages_;
};

// What the model sees of `messages`: the agent-visible ones, each reduced to
// the blocks meant for it, empty ones left out. One copy of what is kept.
std::vector<Message> agent_visible_messages(std::span<const Message> messages);

// A JSON array of messages, read element by element (nothing is folded).
Json to_json(const Conversation&);
Result<Conversation> from_json(Json&, Tag<Conversation>);

}  // namespace nuvex::conversation
