#pragma once

// Sending one analytics event: a POST of its `CaptureEvent` to the capture
// endpoint of the analytics service. The service's host and the project's
// API key are settings (NUVEX_POSTHOG_HOST, NUVEX_POSTHOG_API_KEY), so tests
// point them at a loopback fake. There is no built-in key: the events would
// land in a project nobody reads, so without one configured nothing is sent.
// Callers check consent first; nothing here reads the user's choice.
//
// Every capture in flight, and every capture task that `spawn_capture`
// started, is pending until it ends; the program gives them a short grace at
// exit (`finish_pending_captures`) and then cancels what is left.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::posthog {

inline constexpr std::string_view kDefaultCaptureHost = "https://us.i.posthog.com";
// A capture that gets no answer by then fails: analytics never hold a run up
// for long.
inline constexpr std::chrono::seconds kCaptureTimeout{10};
// What pending captures get at exit before they are cancelled.
inline constexpr std::chrono::seconds kCaptureExitGrace{2};

struct CaptureEvent {
  std::string api_key;
  std::string event;
  std::string distinct_id;
  base::Json properties = base::Json::object();
  // RFC 3339 in UTC with the offset written "+00:00".
  std::string timestamp;
};
base::Json to_json(const CaptureEvent& event);

struct CaptureSettings {
  // "<host>/capture/".
  std::string endpoint;
  // Empty when none is configured: nothing is sent then.
  std::string api_key;
};

// The endpoint (the default host when unset or empty) and key from the
// settings. A host that is not an https URL, or plain http anywhere but a
// loopback host, is refused, so an event never travels in the clear off the
// machine.
base::Result<CaptureSettings> capture_settings(const config::Config& config);

// Builds the event for now and sends it. Any HTTP answer, whatever its
// status, counts as sent; the error is the transport's (or the settings')
// description. With no API key configured nothing is sent, the outcome is
// success, and the first such event of the process says why at debug level.
base::Result<void> posthog_capture(std::string_view event, std::string_view distinct_id, base::Json properties);

// Runs `work` (which captures) on the task pool, pending until it returns.
void spawn_capture(std::move_only_function<void()> work);

// Waits up to `grace` for pending captures, then cancels those still
// running (and any started later) and waits for them to return.
void finish_pending_captures(std::chrono::milliseconds grace);

}  // namespace nuvex::otel::posthog
