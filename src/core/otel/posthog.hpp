#pragma once

// Product analytics events. Nothing is sent until the analytics module
// (core/otel/posthog/analytics.hpp) installs its senders at start-up, and
// then only with the user's consent; callers never wait on the network
// (except `emit_event`'s own caller) and never see a failure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::otel::posthog {

// Counts one more session and reports it, when analytics are allowed.
void emit_session_started();

// Installs what emit_session_started runs; called once by the analytics
// module when it starts.
void set_session_started_sender(std::function<void()> sender);

// Where an error happened. Only the error's category leaves the machine,
// never its message.
struct ErrorContext {
  std::optional<std::string> component{};
  std::optional<std::string> action{};
  std::optional<std::string> error_message{};
};

// One error event ("tool_execution_failed", ...), when analytics are allowed.
void emit_error(std::string_view error_type, std::string_view message);
void emit_error_with_context(std::string_view error_type, const ErrorContext& context);

using ErrorSender = std::function<void(std::string_view error_type, const ErrorContext& context)>;
// Installs what emit_error and emit_error_with_context run; returns the
// previous sender.
ErrorSender set_error_sender(ErrorSender sender);

// One use of a slash command bound to a recipe, when analytics are allowed.
void emit_custom_slash_command_used();
// Installs what emit_custom_slash_command_used runs; returns the previous sender.
std::function<void()> set_custom_slash_command_sender(std::function<void()> sender);

// One named analytics event with its properties, when analytics are allowed;
// fails with the capture's error. Sent on the caller's thread.
base::Result<void> emit_event(std::string_view name, const base::Json& properties);
using EventSender = std::function<base::Result<void>(std::string_view name, const base::Json& properties)>;
// Installs what emit_event runs; returns the previous sender.
EventSender set_event_sender(EventSender sender);

}  // namespace nuvex::otel::posthog
