#include "core/otel/posthog.hpp"

#include "core/otel/sink_slot.hpp"

namespace nuvex::otel::posthog {

namespace {

// The slots are never destroyed: an event sent on a thread of its own (a
// scheduled job's, say) may still read its slot while the program exits.
SinkSlot<std::function<void()>>& session_started() {
  static auto* slot = new SinkSlot<std::function<void()>>;
  return *slot;
}

SinkSlot<ErrorSender>& errors() {
  static auto* slot = new SinkSlot<ErrorSender>;
  return *slot;
}

SinkSlot<std::function<void()>>& custom_slash_commands() {
  static auto* slot = new SinkSlot<std::function<void()>>;
  return *slot;
}

SinkSlot<EventSender>& events() {
  static auto* slot = new SinkSlot<EventSender>;
  return *slot;
}

}  // namespace

void emit_session_started() {
  if (auto sender = session_started().get(); sender && *sender) (*sender)();
}

void set_session_started_sender(std::function<void()> sender) { session_started().set(std::move(sender)); }

void emit_error(std::string_view error_type, std::string_view message) {
  emit_error_with_context(error_type, ErrorContext{.error_message = std::string(message)});
}

void emit_error_with_context(std::string_view error_type, const ErrorContext& context) {
  if (auto sender = errors().get(); sender && *sender) (*sender)(error_type, context);
}

ErrorSender set_error_sender(ErrorSender sender) { return errors().set(std::move(sender)); }

void emit_custom_slash_command_used() {
  if (auto sender = custom_slash_commands().get(); sender && *sender) (*sender)();
}

std::function<void()> set_custom_slash_command_sender(std::function<void()> sender) {
  return custom_slash_commands().set(std::move(sender));
}

base::Result<void> emit_event(std::string_view name, const base::Json& properties) {
  if (auto sender = events().get(); sender && *sender) return (*sender)(name, properties);
  return {};
}

EventSender set_event_sender(EventSender sender) { return events().set(std::move(sender)); }

}  // namespace nuvex::otel::posthog
