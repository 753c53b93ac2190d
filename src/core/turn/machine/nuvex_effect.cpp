#include "core/turn/machine/nuvex_effect.hpp"

namespace nuvex::turn::machine {

void NuvexEffect::ensure_message_ids() {
  if (auto* change = std::get_if<agent_engine::ConversationEffect>(&value)) {
    change->ensure_message_ids();
  } else if (auto* compacted = std::get_if<CompactedConversation>(&value)) {
    for (auto& message : compacted->messages)
      if (!message.id) message.id = conversation::Message::generate_id();
  }
}

const conversation::Usage* NuvexEffect::usage() const {
  if (const auto* used = std::get_if<UsageEffect>(&value)) return &used->usage.usage;
  if (const auto* compacted = std::get_if<CompactedConversation>(&value))
    if (compacted->usage) return &compacted->usage->usage;
  return nullptr;
}

}  // namespace nuvex::turn::machine

namespace nuvex::agent_engine {

std::optional<std::string> SessionTraits<session::Session>::recipe_title(const session::Session& s) {
  if (!s.recipe || !s.recipe->is_object()) return std::nullopt;
  const auto title = s.recipe->find("title");
  if (title == s.recipe->end() || !title->is_string()) return std::nullopt;
  return title->get<std::string>();
}

}  // namespace nuvex::agent_engine
