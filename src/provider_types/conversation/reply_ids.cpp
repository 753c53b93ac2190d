#include "provider_types/conversation/reply_ids.hpp"

#include <algorithm>

namespace nuvex::conversation {

void ReplyIds::assign(Message& message, std::span<const Message> earlier) {
  if (!message.id) return;
  const auto known = std::ranges::find(given_, *message.id, &Given::id);
  if (known != given_.end()) {
    message.id = known->used;
    return;
  }
  const bool taken = std::ranges::any_of(earlier, [&](const Message& m) { return m.id == message.id; });
  std::string used = taken ? Message::generate_id() : *message.id;
  given_.push_back({*message.id, used});
  message.id = std::move(used);
}

}  // namespace nuvex::conversation
