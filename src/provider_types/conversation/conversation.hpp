#pragma once

// The ordered list of messages of one chat. `push` folds the partial messages
// of a streamed reply into the message they continue.
//
// A conversation made by `shared` (the store's loads are) shares its list
// with its copies until one of them is changed, so handing a long session
// around costs no message copies: the changing copy copies the list first.
// Handing out the list for change (the non-const `messages()`) turns the
// object back into an ordinary one, whose copies are deep again, so a
// reference taken that way never writes into a list another copy reads.
// Lists are shared only for reading, so sharing copies may live on
// different threads; one object is still not changed while another reads it.

#include <memory>
#include <span>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation {

class Conversation {
 public:
  Conversation() = default;
  explicit Conversation(std::vector<Message> messages);
  // A conversation whose copies share `messages` until they are changed.
  static Conversation shared(std::vector<Message> messages);

  Conversation(const Conversation& other);
  Conversation(Conversation&& other) noexcept;
  Conversation& operator=(const Conversation& other);
  Conversation& operator=(Conversation&& other) noexcept;
  ~Conversation() = default;

  void push(Message message);
  std::vector<Message> user_visible_messages() const;
  std::vector<Message> agent_visible_messages() const;
  void clear();
  void truncate(std::size_t n) {
    if (size() > n) own().resize(n);
  }
  // Puts `message` at `index` (< size()).
  void replace_at(std::size_t index, Message message) { own()[index] = std::move(message); }

  const std::vector<Message>& messages() const { return messages_ ? *messages_ : kEmpty; }
  std::vector<Message>& messages();
  std::vector<Message> into_messages() &&;
  std::size_t size() const { return messages().size(); }
  bool empty() const { return messages().empty(); }
  auto begin() const { return messages().begin(); }
  auto end() const { return messages().end(); }

  // Whether both hold one list (copies of a shared conversation neither has
  // changed since).
  bool shares_messages_with(const Conversation& other) const {
    return messages_ && messages_ == other.messages_;
  }

  friend bool operator==(const Conversation& a, const Conversation& b) {
    return (a.messages_ && a.messages_ == b.messages_) || a.messages() == b.messages();
  }

 private:
  static const std::vector<Message> kEmpty;
  // The list for change: copied first when another conversation holds it.
  std::vector<Message>& own();

  std::shared_ptr<std::vector<Message>> messages_;
  // Whether copies share the list (else they copy it).
  bool shared_ = false;
};

// What the model sees of `messages`: the agent-visible ones, each reduced to
// the blocks meant for it, empty ones left out. One copy of what is kept.
std::vector<Message> agent_visible_messages(std::span<const Message> messages);

// A JSON array of messages, read element by element (nothing is folded).
Json to_json(const Conversation&);
Result<Conversation> from_json(Json&, Tag<Conversation>);

}  // namespace nuvex::conversation
