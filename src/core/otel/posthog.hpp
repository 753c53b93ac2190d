#pragma once

// Product analytics events. Nothing is sent until the telemetry module
// installs its sender; callers never wait and never see a failure.

#include <functional>

namespace nuvex::otel::posthog {

// Counts one more session and reports it, when analytics are allowed.
void emit_session_started();

// Installs what emit_session_started runs; called once by the telemetry
// module when it starts.
void set_session_started_sender(std::function<void()> sender);

}  // namespace nuvex::otel::posthog
