#include "provider_types/provider_error.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/deadline.hpp"
#include "base/json.hpp"
#include "base/sentence.hpp"
#include "net/http_status.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::provider_types {

namespace {

using Kind = ProviderError::Kind;

constexpr std::string_view kTimedOut = "Request timed out \u2014 check your network connection and try again.";
constexpr std::string_view kAdvice = " \u2014 check your network connection and try again.";

struct KindInfo {
  std::string_view name;    // diagnostic form
  std::string_view prefix;  // display text before the payload
  std::string_view telemetry;
};

// Indexed by Kind, in declaration order.
constexpr std::array<KindInfo, 14> kKinds{{
    {"NotConfigured", "Provider is not configured", "not_configured"},
    {"Authentication", "Authentication error: ", "auth"},
    {"ContextLengthExceeded", "Context length exceeded: ", "context_length"},
    {"RateLimitExceeded", "Rate limit exceeded: ", "rate_limit"},
    {"ServerError", "Server error: ", "server"},
    {"NetworkError", "Network error: ", "network"},
    {"RequestFailed", "Request failed: ", "request"},
    {"InvalidValue", "Invalid value: ", "invalid_value"},
    {"ExecutionError", "Execution error: ", "execution"},
    {"UsageError", "Usage data error: ", "usage"},
    {"NotImplemented", "Unsupported operation: ", "not_implemented"},
    {"EndpointNotFound", "Endpoint not found (404): ", "endpoint_not_found"},
    {"CreditsExhausted", "Credits exhausted: ", "credits_exhausted"},
    {"Refusal", "Provider refused request: ", "refusal"},
}};

const KindInfo& info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

std::string debug_quoted(std::string_view text) { return base::to_compact(base::Json(text)); }

std::string debug_duration(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  if (nanos == 0) return fmt::format("{}s", secs.count());
  std::string frac = fmt::format("{:09}", nanos);
  frac.erase(frac.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", secs.count(), frac);
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string status_text(int status) {
  const auto phrase = net::reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// Just enough URL parsing to clean a request URL for display: credentials,
// query and fragment may hold secrets (API keys often travel in the query).
struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  std::string path;
  bool has_authority = false;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

using base::ascii_lower;

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme)
    if (!scheme_char(c)) return std::nullopt;

  UrlParts parts;
  parts.scheme = ascii_lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));

  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view port_text;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = ascii_lower(authority.substr(0, close + 1));
      const auto after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return std::nullopt;
      if (!after.empty()) port_text = after.substr(1);
    } else {
      const auto c = authority.find(':');
      parts.host = ascii_lower(authority.substr(0, c));
      if (c != std::string_view::npos) port_text = authority.substr(c + 1);
    }
    if (!port_text.empty()) {
      unsigned value = 0;
      const auto* last = port_text.data() + port_text.size();
      const auto [ptr, ec] = std::from_chars(port_text.data(), last, value);
      if (ec != std::errc{} || ptr != last || value > 65535) return std::nullopt;
      if (default_port(parts.scheme) != value) parts.port = static_cast<std::uint16_t>(value);
    }
  }
  parts.path = std::string(rest);
  if (parts.path.empty() && is_special(parts.scheme)) parts.path.push_back('/');
  return parts;
}

std::string host_and_port(const UrlParts& u) { return u.port ? fmt::format("{}:{}", u.host, *u.port) : u.host; }

std::string clean_url(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return net::strip_url_secrets(url);
  if (!parts->has_authority) return fmt::format("{}:{}", parts->scheme, parts->path);
  return fmt::format("{}://{}{}", parts->scheme, host_and_port(*parts), parts->path);
}

std::string_view http_kind_text(net::HttpError::Kind kind) {
  switch (kind) {
    case net::HttpError::Kind::Builder: return "Request builder error";
    case net::HttpError::Kind::Redirect: return "Redirect error";
    case net::HttpError::Kind::Status: return "HTTP status error";
    case net::HttpError::Kind::Body: return "Request body error";
    case net::HttpError::Kind::Decode: return "Response decode error";
    default: return "Request error";
  }
}

}  // namespace

ProviderError ProviderError::not_configured() { return {Kind::NotConfigured, {}}; }
ProviderError ProviderError::authentication(std::string text) { return {Kind::Authentication, std::move(text)}; }
ProviderError ProviderError::context_length_exceeded(std::string text) {
  return {Kind::ContextLengthExceeded, std::move(text)};
}
ProviderError ProviderError::rate_limit_exceeded(std::string details,
                                                 std::optional<std::chrono::nanoseconds> retry_delay) {
  ProviderError e{Kind::RateLimitExceeded, std::move(details)};
  e.retry_delay_ = retry_delay;
  return e;
}
ProviderError ProviderError::server_error(std::string text) { return {Kind::ServerError, std::move(text)}; }
ProviderError ProviderError::network_error(std::string text) { return {Kind::NetworkError, std::move(text)}; }
ProviderError ProviderError::request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
ProviderError ProviderError::invalid_value(std::string text) { return {Kind::InvalidValue, std::move(text)}; }
ProviderError ProviderError::execution_error(std::string text) { return {Kind::ExecutionError, std::move(text)}; }
ProviderError ProviderError::usage_error(std::string text) { return {Kind::UsageError, std::move(text)}; }
ProviderError ProviderError::not_implemented(std::string text) { return {Kind::NotImplemented, std::move(text)}; }
ProviderError ProviderError::endpoint_not_found(std::string text) { return {Kind::EndpointNotFound, std::move(text)}; }
ProviderError ProviderError::credits_exhausted(std::string details, std::optional<std::string> top_up_url) {
  ProviderError e{Kind::CreditsExhausted, std::move(details)};
  e.extra_ = std::move(top_up_url);
  return e;
}
ProviderError ProviderError::refusal(std::string details, std::optional<std::string> category) {
  ProviderError e{Kind::Refusal, std::move(details)};
  e.extra_ = std::move(category);
  return e;
}

ProviderError ProviderError::stream_decode_error(std::string_view text) {
  return network_error(fmt::format("Stream decode error: {}", text));
}

ProviderError ProviderError::from_stream_error(const base::Error& error) {
  // Only the error itself or the one link under a context line: a provider
  // error buried deeper was a cause of some other failure, not the failure.
  const auto& chain = error.chain();
  for (std::size_t i = 0; i < chain.size() && i < 2; ++i) {
    if (chain[i].type && *chain[i].type == typeid(ProviderError))
      return *static_cast<const ProviderError*>(chain[i].payload.get());
    if (chain[i].type && *chain[i].type == typeid(net::HttpError)) {
      // The transport's text would name a URL and a read; what the user
      // needs is that the reply stopped coming.
      const auto& http = *static_cast<const net::HttpError*>(chain[i].payload.get());
      if (http.silent_for)
        return stream_decode_error(fmt::format("the provider sent nothing more within {}s", http.silent_for->count()))
            .with_silence(*http.silent_for);
    }
    if (chain[i].type) break;  // a typed link is a failure of its own, not a context line
  }
  return stream_decode_error(error.message());
}

ProviderError ProviderError::with_silence(std::chrono::seconds silent_for) && {
  silent_for_ = silent_for;
  return std::move(*this);
}

ProviderError ProviderError::from_error(const base::Error& error) {
  if (const auto* p = error.find<ProviderError>()) return *p;
  if (const auto* h = error.find<net::HttpError>()) return provider_error_from_http(*h);
  if (error.find<base::Elapsed>()) return network_error(std::string(kTimedOut));
  return execution_error(error.full_message());
}

ProviderError ProviderError::from_http_error(net::HttpError error) { return provider_error_from_http(error); }

std::string ProviderError::display() const { return fmt::format("{}{}", info(kind_).prefix, text_); }

std::string ProviderError::debug() const {
  const auto name = info(kind_).name;
  switch (kind_) {
    case Kind::NotConfigured: return std::string(name);
    case Kind::RateLimitExceeded:
      return fmt::format("{} {{ details: {}, retry_delay: {} }}", name, debug_quoted(text_),
                         debug_optional(retry_delay_, debug_duration));
    case Kind::CreditsExhausted:
      return fmt::format("{} {{ details: {}, top_up_url: {} }}", name, debug_quoted(text_),
                         debug_optional(extra_, debug_quoted));
    case Kind::Refusal:
      return fmt::format("{} {{ details: {}, category: {} }}", name, debug_quoted(text_),
                         debug_optional(extra_, debug_quoted));
    default: return fmt::format("{}({})", name, debug_quoted(text_));
  }
}

std::string_view ProviderError::telemetry_type() const { return info(kind_).telemetry; }

base::Error ProviderError::into_error() const { return base::Error::of(*this, display()); }

ProviderError provider_error_from_http(const net::HttpError& error) {
  if (!error.timeout && !error.connect && error.kind != net::HttpError::Kind::Request) {
    std::vector<std::string> parts;
    if (error.kind == net::HttpError::Kind::Status && error.status)
      parts.push_back("status: " + status_text(*error.status));
    if (error.url) parts.push_back("url: " + clean_url(*error.url));
    const auto kind_text = http_kind_text(error.kind);
    if (parts.empty()) return ProviderError::request_failed(std::string(kind_text));
    return ProviderError::request_failed(fmt::format("{} ({})", kind_text, fmt::join(parts, ", ")));
  }
  if (error.timeout) return ProviderError::network_error(std::string(kTimedOut));
  if (error.connect) {
    const auto url = error.url ? parse_url(*error.url) : std::nullopt;
    const auto target = url && !url->host.empty() ? host_and_port(*url) : std::string("the provider");
    return ProviderError::network_error(fmt::format("Could not connect to {}{}", target, kAdvice));
  }
  return ProviderError::network_error(fmt::format("Network error{}", kAdvice));
}

bool is_auth_required(const base::Error& error) {
  for (const auto& link : error.chain()) {
    if (!link.type || *link.type != typeid(ProviderError)) continue;
    if (static_cast<const ProviderError*>(link.payload.get())->kind() == ProviderError::Kind::NotConfigured)
      return true;
  }
  return false;
}

}  // namespace nuvex::provider_types

namespace nuvex::conversation {

// A member of the message record, defined beside the error type so that the
// conversation model does not depend on the provider contract.
Message Message::from_provider_error(const provider_types::ProviderError& error) {
  using PK = provider_types::ProviderError::Kind;
  MessageErrorKind kind = MessageErrorKind::Other;
  std::string text;
  switch (error.kind()) {
    case PK::ContextLengthExceeded:
      kind = MessageErrorKind::ContextLengthExceeded;
      text = error.display() + "\n\nThe conversation is too long for the model's context window.";
      break;
    case PK::NetworkError: text = error.display() + "\n\nPlease resend your message to try again."; break;
    default:
      if (error.kind() == PK::Authentication) kind = MessageErrorKind::Authentication;
      if (error.kind() == PK::CreditsExhausted) kind = MessageErrorKind::CreditsExhausted;
      text =
          fmt::format("Ran into this error: {}\n\nPlease retry if you think this is a transient or recoverable error.",
                      base::as_sentence(error.display()));
      break;
  }
  Message m = assistant();
  m.content.emplace_back(ErrorContent{kind, std::move(text)});
  m.metadata = MessageMetadata::user_only();
  return m;
}

}  // namespace nuvex::conversation
