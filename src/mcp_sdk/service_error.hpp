#pragma once

// How a request of the client service fails, with the texts callers show.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp {

struct ServiceError {
  enum class Kind {
    Remote,              // the server answered with an error object (`remote`)
    TransportSend,       // "Transport send error: " + detail
    TransportClosed,     // "Transport closed"
    UnexpectedResponse,  // "Unexpected response type"
    Cancelled,           // "task cancelled for reason " + detail, "<unknown>" when empty
    Timeout,             // "request timeout after PT<seconds>S"
    RoundsExhausted,     // "input_required did not complete within <rounds> MRTR rounds"
    Rejected,            // refused before sending; `detail` is the whole text
  };
  Kind kind = Kind::TransportClosed;
  ErrorData remote{};
  std::string detail{};
  std::chrono::milliseconds timeout{};
  std::uint32_t rounds = 0;
  // TransportSend: the transport's error, whole (`detail` is its text).
  std::optional<base::Error> cause{};

  static ServiceError closed() { return {Kind::TransportClosed}; }
  static ServiceError unexpected_response() { return {Kind::UnexpectedResponse}; }
  static ServiceError cancelled() { return {Kind::Cancelled}; }
  static ServiceError rejected(std::string text) {
    ServiceError e{Kind::Rejected};
    e.detail = std::move(text);
    return e;
  }
  static ServiceError timed_out(std::chrono::milliseconds after) {
    ServiceError e{Kind::Timeout};
    e.timeout = after;
    return e;
  }

  // "Mcp error: " + the error's display ("<code>: <message>[(<data>)]") for
  // Remote; the texts above otherwise.
  std::string display() const;
  // The kind and its fields, for logs and texts that must tell failures
  // apart: `Remote(ErrorData { code: -32000, message: "x", data: None })`,
  // `TransportClosed`, `Timeout(PT300S)`.
  std::string debug() const;
};

// "PT<seconds>S", whole seconds when the duration is whole, else with the
// fraction ("PT0.5S").
std::string iso8601_duration(std::chrono::milliseconds d);

// Why the client service could not start.
struct InitError {
  enum class Kind {
    ConnectionClosed,   // "connection closed: " + detail (what was awaited, e.g. "initialize response")
    Transport,          // "transport error: " + detail
    Remote,             // "server error during initialization: " + the error's display
    InvalidResponse,    // "invalid initialize response: " + detail
    UnsupportedVersion, // "unsupported protocol version: " + detail
    Timeout,            // "no " + detail + " within PT<seconds>S" (what was awaited, `timeout`)
    Cancelled           // "cancelled while waiting for " + detail
  };
  Kind kind = Kind::ConnectionClosed;
  std::string detail{};
  ErrorData remote{};
  // Transport: the transport's error, whole (`detail` is its text).
  std::optional<base::Error> cause{};
  // Timeout: the bound of the whole exchange.
  std::chrono::milliseconds timeout{};

  std::string display() const;
};

}  // namespace nuvex::mcp
