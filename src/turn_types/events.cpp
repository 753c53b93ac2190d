#include "turn_types/events.hpp"

namespace nuvex::turn_types {

AgentEventStream with_message_ids(AgentEventStream inner) {
  return AgentEventStream([inner = std::move(inner)](
                              const base::CancellationToken& token) mutable -> std::optional<base::Result<AgentEvent>> {
    auto item = inner.next(token);
    if (item && *item) {
      if (auto* message = std::get_if<MessageEvent>(&**item))
        message->message = std::move(message->message).with_generated_id_if_missing();
    }
    return item;
  });
}

}  // namespace nuvex::turn_types
