#pragma once

// The analytics events behind the entry points of core/otel/posthog.hpp:
// session_started with its properties, named events, error events and the
// custom slash command event. Nothing leaves the machine, and the
// installation file is neither read nor written, unless NUVEX_TELEMETRY_OFF
// is absent from the environment and NUVEX_TELEMETRY_ENABLED reads true.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/otel/posthog.hpp"
#include "core/otel/posthog/installation.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::posthog {

// The stored sessions of the types user and scheduled and their tokens.
struct SessionTotals {
  std::int64_t total_sessions = 0;
  std::int64_t total_tokens = 0;
};

// What the session store, which sits above this module, tells the
// session_started event.
struct SessionStoreFacts {
  std::int32_t db_schema_version = 0;
  // Asked on the event's own task; a failure leaves both totals out.
  std::function<base::Result<SessionTotals>()> totals{};
};

// Whether analytics may leave the machine: `telemetry_off_set` (whether
// NUVEX_TELEMETRY_OFF is in the environment, whatever its value) is false
// and the setting NUVEX_TELEMETRY_ENABLED reads as the boolean true.
bool analytics_allowed(bool telemetry_off_set, const config::Config& config);
// The same for this process (the environment read once) and the global
// settings.
bool analytics_allowed();

// The properties of the session_started event for `record`, the counted
// installation, at `now`.
base::Json session_started_properties(const InstallationData& record, const SessionStoreFacts& facts,
                                      std::chrono::system_clock::time_point now);
// Sends session_started for `record`, ignoring the outcome.
void send_session_event(const InstallationData& record, const SessionStoreFacts& facts);

// `emit_event` once installed: with consent, the caller's properties with
// the fixed ones added, an "error_category" for error events, keys naming
// keys, tokens, secrets, passwords or credentials dropped and every text
// sanitised, sent under the installation's identity.
base::Result<void> send_event(std::string_view name, const base::Json& properties);

// Installs the senders of every analytics entry point.
void install_analytics(SessionStoreFacts facts);

}  // namespace nuvex::otel::posthog
