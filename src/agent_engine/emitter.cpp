#include "agent_engine/emitter.hpp"

#include <chrono>

namespace nuvex::agent_engine {
namespace {

// A full channel mostly frees within microseconds: the consumer is already
// on its way to the item, and waiting for that is cheaper than sleeping.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);

}  // namespace

void Emitter::emit(turn_types::AgentEvent event) const {
  // No token: a cancelled turn still hands over what it stores, and a gone
  // receiver fails the send on its own.
  static const base::CancellationToken never;
  (void)tx_.send(std::move(event), never, {}, kSpinBeforeSleeping);
}

conversation::Message Emitter::message(conversation::Message message) const {
  message = std::move(message).with_generated_id_if_missing();
  emit(turn_types::MessageEvent{message});
  return message;
}

EventChannel make_event_channel(base::CancellationToken token, std::size_t capacity) {
  auto [tx, rx] = base::channel<turn_types::AgentEvent>(capacity);
  return EventChannel{Emitter(std::move(tx), std::move(token)), std::move(rx)};
}

}  // namespace nuvex::agent_engine
