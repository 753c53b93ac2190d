#pragma once

// The effects of the product's state-machine operations: changes of the
// stored conversation, a compacted conversation, the session's recipe and the
// usage of one model call. The session manager stores them (each in order)
// and emits the matching events afterwards.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent_engine/operation.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::turn::machine {

// The conversation after a compaction, and the usage of the model call that
// made it when one was made.
struct CompactedConversation {
  std::vector<conversation::Message> messages;
  std::optional<conversation::ProviderUsage> usage;
};

// Sets the session's recipe, or clears it.
struct RecipeEffect {
  std::optional<recipe::Recipe> recipe;
};

// The usage of one model call.
struct UsageEffect {
  conversation::ProviderUsage usage;
};

struct NuvexEffect {
  using Value = std::variant<agent_engine::ConversationEffect, CompactedConversation, RecipeEffect, UsageEffect>;
  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> NuvexEffect(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  // Straight from a conversation change's alternative (Append, Replace...).
  template <class T>
  requires(!std::is_constructible_v<Value, T&&> && std::is_constructible_v<agent_engine::ConversationEffect, T&&>)
      NuvexEffect(T&& v)
      : value(agent_engine::ConversationEffect(std::forward<T>(v))) {}  // NOLINT

  // Gives every carried message without an id one ("msg_" + a random UUID
  // v4): the conversation change's messages and a compacted conversation's.
  void ensure_message_ids();

  // The token counts this effect adds to the turn's total; null for effects
  // that made no model call.
  const conversation::Usage* usage() const;
};

}  // namespace nuvex::turn::machine

namespace nuvex::agent_engine {

template <>
struct EffectTraits<turn::machine::NuvexEffect> {
  static turn::machine::NuvexEffect conversation(ConversationEffect effect) { return effect; }
  static turn::machine::NuvexEffect usage(conversation::ProviderUsage usage) {
    return turn::machine::UsageEffect{std::move(usage)};
  }
  static void ensure_message_ids(turn::machine::NuvexEffect& effect) { effect.ensure_message_ids(); }
  static const conversation::Usage* usage_of(const turn::machine::NuvexEffect& effect) { return effect.usage(); }
};

template <>
struct SessionTraits<nuvex::session::Session> {
  static const std::string& id(const session::Session& s) { return s.id; }
  static const conversation::Conversation* conversation(const session::Session& s) {
    return s.conversation ? &*s.conversation : nullptr;
  }
  // The stored recipe's "title", when it has a text one.
  static std::optional<std::string> recipe_title(const session::Session& s);
  // The effect handler reads no conversation, so the driver drops its copy
  // before storing an answer.
  static void release_conversation(session::Session& s) { s.conversation.reset(); }
};

}  // namespace nuvex::agent_engine
