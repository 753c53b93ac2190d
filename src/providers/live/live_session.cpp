#include "providers/live/live_session.hpp"

namespace nuvex::providers::live {

std::string_view end_reason_name(LiveSessionEndReason reason) {
  switch (reason) {
    case LiveSessionEndReason::Closed: return "Closed";
    case LiveSessionEndReason::CloseTimedOut: return "CloseTimedOut";
    case LiveSessionEndReason::TransportClosed: return "TransportClosed";
    case LiveSessionEndReason::TransportFailed: return "TransportFailed";
    case LiveSessionEndReason::ProtocolFailed: return "ProtocolFailed";
    case LiveSessionEndReason::DecodeFailed: return "DecodeFailed";
  }
  return "Closed";
}

base::Result<void> outcome_result(const LiveSessionOutcome& outcome) {
  if (outcome.error) return base::fail(outcome.error->message());
  if (outcome.reason != LiveSessionEndReason::Closed)
    return base::fail(fmt::format("live session ended ({})", end_reason_name(outcome.reason)));
  return {};
}

}  // namespace nuvex::providers::live
