#include "mcp_sdk/service_error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace nuvex::mcp {

std::string ServiceError::display() const {
  switch (kind) {
    case Kind::Remote: return "Mcp error: " + remote.display();
    case Kind::TransportSend: return "Transport send error: " + detail;
    case Kind::TransportClosed: return "Transport closed";
    case Kind::UnexpectedResponse: return "Unexpected response type";
    case Kind::Cancelled: return "task cancelled for reason " + (detail.empty() ? std::string("<unknown>") : detail);
    case Kind::Timeout: return "request timeout after " + iso8601_duration(timeout);
    case Kind::RoundsExhausted: return fmt::format("input_required did not complete within {} MRTR rounds", rounds);
    case Kind::Rejected: return detail;
  }
  return {};
}

std::string ServiceError::debug() const {
  using base::debug_quoted;
  switch (kind) {
    case Kind::Remote:
      return fmt::format("Remote(ErrorData {{ code: {}, message: {}, data: {} }})", remote.code,
                         debug_quoted(remote.message),
                         remote.data ? "Some(" + base::to_compact(*remote.data) + ")" : std::string("None"));
    case Kind::TransportSend: return fmt::format("TransportSend({})", debug_quoted(detail));
    case Kind::TransportClosed: return "TransportClosed";
    case Kind::UnexpectedResponse: return "UnexpectedResponse";
    case Kind::Cancelled:
      return detail.empty() ? std::string("Cancelled { reason: None }")
                            : fmt::format("Cancelled {{ reason: Some({}) }}", debug_quoted(detail));
    case Kind::Timeout: return fmt::format("Timeout({})", iso8601_duration(timeout));
    case Kind::RoundsExhausted: return fmt::format("RoundsExhausted {{ rounds: {} }}", rounds);
    case Kind::Rejected: return fmt::format("Rejected({})", debug_quoted(detail));
  }
  return {};
}

std::string iso8601_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  const auto seconds = ms / 1000;
  const auto millis = ms % 1000;
  if (millis == 0) return fmt::format("PT{}S", seconds);
  std::string fraction = fmt::format("{:03}", millis);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("PT{}.{}S", seconds, fraction);
}

std::string InitError::display() const {
  switch (kind) {
    case Kind::ConnectionClosed: return "connection closed: " + detail;
    case Kind::Transport: return "transport error: " + detail;
    case Kind::Remote: return "server error during initialization: " + remote.display();
    case Kind::InvalidResponse: return "invalid initialize response: " + detail;
    case Kind::UnsupportedVersion: return "unsupported protocol version: " + detail;
    case Kind::Timeout: return "no " + detail + " within " + iso8601_duration(timeout);
    case Kind::Cancelled: return "cancelled while waiting for " + detail;
  }
  return {};
}

}  // namespace nuvex::mcp
