#pragma once

// The one typed error of every model-provider operation.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "net/http_error.hpp"

namespace nuvex::provider_types {

class ProviderError {
 public:
  enum class Kind {
    NotConfigured,
    Authentication,
    ContextLengthExceeded,
    RateLimitExceeded,
    ServerError,
    NetworkError,
    RequestFailed,
    InvalidValue,
    ExecutionError,
    UsageError,
    NotImplemented,
    EndpointNotFound,
    CreditsExhausted,
    Refusal,
  };

  static ProviderError not_configured();
  static ProviderError authentication(std::string text);
  static ProviderError context_length_exceeded(std::string text);
  static ProviderError rate_limit_exceeded(std::string details,
                                           std::optional<std::chrono::nanoseconds> retry_delay = std::nullopt);
  static ProviderError server_error(std::string text);
  static ProviderError network_error(std::string text);
  static ProviderError request_failed(std::string text);
  static ProviderError invalid_value(std::string text);
  static ProviderError execution_error(std::string text);
  static ProviderError usage_error(std::string text);
  static ProviderError not_implemented(std::string text);
  static ProviderError endpoint_not_found(std::string text);
  static ProviderError credits_exhausted(std::string details, std::optional<std::string> top_up_url = std::nullopt);
  static ProviderError refusal(std::string details, std::optional<std::string> category = std::nullopt);

  // NetworkError "Stream decode error: " + text.
  static ProviderError stream_decode_error(std::string_view text);
  // A ProviderError in the chain (outermost or below one context line) as it
  // is; otherwise a stream decode error of the outermost message, except that
  // a body cut off by the read time-out says the provider sent nothing more.
  static ProviderError from_stream_error(const base::Error& error);
  // Searches the cause chain: a ProviderError, then an HTTP client error, then
  // an elapsed deadline; otherwise an execution error of the outermost message.
  static ProviderError from_error(const base::Error& error);
  static ProviderError from_http_error(net::HttpError error);

  Kind kind() const { return kind_; }
  // The main text: the single payload, or `details`. Empty for NotConfigured.
  const std::string& text() const { return text_; }
  const std::optional<std::chrono::nanoseconds>& retry_delay() const { return retry_delay_; }
  // Each is absent unless the error is of the kind that carries it.
  std::optional<std::string> top_up_url() const { return kind_ == Kind::CreditsExhausted ? extra_ : std::nullopt; }
  std::optional<std::string> category() const { return kind_ == Kind::Refusal ? extra_ : std::nullopt; }
  // How long the provider had sent nothing when the attempt was given up
  // (a head that did not come within the request's time-out, a body that
  // went quiet); absent for every other failure. A retry after a silence
  // is told to the user, who has been waiting all that time already.
  const std::optional<std::chrono::seconds>& silent_for() const { return silent_for_; }
  ProviderError with_silence(std::chrono::seconds silent_for) &&;

  std::string display() const;
  // The variant name and payload, for log lines.
  std::string debug() const;
  std::string_view telemetry_type() const;

  // Wraps this error into a base::Error whose chain carries it.
  base::Error into_error() const;

  bool operator==(const ProviderError&) const = default;

 private:
  ProviderError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::chrono::nanoseconds> retry_delay_;
  std::optional<std::string> extra_;  // top_up_url or category
  std::optional<std::chrono::seconds> silent_for_;
};

template <class T>
using ProviderResult = base::Expected<T, ProviderError>;

ProviderError provider_error_from_http(const net::HttpError& error);

// Whether some link of the chain is the provider's "not configured" error,
// the one hosts answer with a request to sign in.
bool is_auth_required(const base::Error& error);

}  // namespace nuvex::provider_types
