#include "providers/http_status.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <new>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"
#include "provider_types/desktop_host.hpp"

namespace nuvex::providers {

using base::Json;

namespace {

constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";
constexpr std::string_view kBridgeDefault = "Ошибка соединения VelmoRA.";
constexpr std::string_view kBodyTimedOut = "Response body timed out — check your network connection and try again.";
constexpr std::string_view kRequestTimedOut = "Request timed out — check your network connection and try again.";

std::string status_text(int status) { return fmt::format("{} {}", status, net::reason_phrase(status)); }

bool visible_header_text(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u < 127);
  });
}

std::optional<Json> parse_payload(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const Json* member(const Json* j, std::string_view key) {
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

std::string error_message(const std::optional<Json>& payload) {
  if (!payload) return "";
  const Json* found = member(member(&*payload, "error"), "message");
  if (!found) found = member(&*payload, "message");
  if (found && found->is_string()) return found->get<std::string>();
  return base::to_compact(*payload);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(hay, n); });
}

bool has_word(std::string_view text, std::initializer_list<std::string_view> words) {
  auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < text.size();) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    const auto w = text.substr(i, j - i);
    if (std::ranges::find(words, w) != words.end()) return true;
    i = j;
  }
  return false;
}

ProviderError bridge_error(int status, const std::optional<Json>& payload, const net::Headers& headers) {
  const Json* m = payload ? member(member(&*payload, "error"), "message") : nullptr;
  std::string message = m && m->is_string() ? m->get<std::string>() : std::string(kBridgeDefault);
  if (status == 401 || status == 403) return ProviderError::authentication(std::move(message));
  if (status == 402) return ProviderError::credits_exhausted(std::move(message));
  if (status == 429)
    return ProviderError::rate_limit_exceeded(std::move(message), extract_retry_after(headers, payload));
  if (status >= 500 && status <= 599) return ProviderError::server_error(std::move(message));
  return ProviderError::request_failed(std::move(message));
}

std::optional<long> zone_offset_seconds(std::string_view zone) {
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") return 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
      std::ranges::all_of(zone.substr(1), [](char c) { return c >= '0' && c <= '9'; })) {
    const long hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const long mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mm > 59) return std::nullopt;
    return (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  }
  // The obsolete North American zones RFC 2822 still accepts.
  static constexpr std::array<std::pair<std::string_view, long>, 8> kZones{
      {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}}};
  for (const auto& [name, hours] : kZones)
    if (zone == name) return hours * 3600;
  return std::nullopt;
}

// Parses `text` entirely with `format`; the rest after it is returned.
std::optional<std::string_view> parse_tm(std::string_view text, const char* format, std::tm& tm) {
  const std::string copy(text);
  tm = {};
  const char* end = strptime(copy.c_str(), format, &tm);
  if (!end) return std::nullopt;
  return text.substr(static_cast<std::size_t>(end - copy.c_str()));
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  std::tm tm{};
  auto utc = [&](long offset) {
    return std::chrono::system_clock::from_time_t(timegm(&tm)) - std::chrono::seconds(offset);
  };
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%d %b %Y %H:%M:%S", "%a, %d %b %Y %H:%M", "%d %b %Y %H:%M"}) {
    auto rest = parse_tm(text, format, tm);
    if (!rest) continue;
    const auto zone = base::trim_white_space(*rest);
    if (zone.size() == rest->size() || zone.empty()) continue;  // the zone is separated and required
    if (auto offset = zone_offset_seconds(zone)) return utc(*offset);
  }
  if (text.ends_with(" GMT")) {
    auto rest = parse_tm(text.substr(0, text.size() - 4), "%A, %d-%b-%y %H:%M:%S", tm);
    if (rest && rest->empty()) return utc(0);
  }
  if (auto rest = parse_tm(text, "%a %b %e %H:%M:%S %Y", tm); rest && rest->empty()) return utc(0);
  return std::nullopt;
}

std::string charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  const std::string lowered = base::ascii_lower(*content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = base::trim_white_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::optional<std::chrono::nanoseconds> duration_from_finite_secs(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const double capped = std::min(seconds, 3600.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(capped * 1e9)));
}

namespace detail {
std::optional<std::chrono::nanoseconds> retry_after_date(std::string_view text,
                                                         std::chrono::system_clock::time_point now) {
  const auto date = parse_http_date(base::trim_white_space(text));
  if (!date) return std::nullopt;
  const double secs = std::chrono::duration<double>(*date - now).count();
  return duration_from_finite_secs(std::max(secs, 0.0));
}
}  // namespace detail

std::optional<std::chrono::nanoseconds> parse_retry_after_header(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t value = 0;
    for (char c : digits) {
      if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
        value = std::numeric_limits<std::uint64_t>::max();
        digits = {};  // overflow: not an integer of the accepted range
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits.empty()) return duration_from_finite_secs(static_cast<double>(value));
  }
  return detail::retry_after_date(text, std::chrono::system_clock::now());
}

std::optional<std::chrono::nanoseconds> extract_retry_after(const net::Headers& headers,
                                                            const std::optional<Json>& payload) {
  if (payload) {
    const Json* secs = member(member(member(&*payload, "error"), "metadata"), "retry_after_seconds");
    if (secs && secs->is_number())
      if (auto d = duration_from_finite_secs(secs->get<double>())) return d;
  }
  for (const auto& [name, value] : headers) {
    if (!base::equal_ignoring_ascii_case(name, "retry-after")) continue;
    if (!visible_header_text(value)) return std::nullopt;
    return parse_retry_after_header(base::trim_white_space(value));
  }
  return std::nullopt;
}

std::string sanitize_url(std::string_view url) {
  std::string out(url);
  if (auto parsed = net::Url::parse(out, {.any_scheme = true})) {
    parsed->remove_user_info();
    parsed->remove_query();
    if (auto clean = parsed->text()) out = std::move(*clean);
  }
  return out;
}

// Error pages of other servers come in whatever charset they declare; a
// charset iconv does not know, or bytes that do not fit it, are read as UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::to_valid_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::to_valid_utf8(bytes);
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return base::to_valid_utf8(bytes);
  out.resize(out.size() - dst_left);
  return base::to_valid_utf8(out);
}

bool is_context_length_exceeded(const std::optional<Json>& payload, std::string_view text) {
  if (payload) {
    const Json* error = member(&*payload, "error");
    if (const Json* code = member(error, "code");
        code && code->is_string() &&
        base::equal_ignoring_ascii_case(code->get<std::string>(), "context_length_exceeded"))
      return true;
    const Json* prompt = member(error, "n_prompt_tokens");
    const Json* ctx = member(error, "n_ctx");
    if (prompt && ctx && prompt->is_number() && ctx->is_number() && ctx->get<double>() > 0 &&
        prompt->get<double>() > ctx->get<double>())
      return true;
  }
  std::string lower(text);
  for (char& c : lower) c = base::ascii_lower(c);
  const std::string_view t = lower;
  if (contains_any(
          t, {"context length", "context_length_exceeded", "context window", "context_window_exceeded", "context limit",
              "maximum context", "max context", "maximum prompt length", "max prompt length"}))
    return true;
  if (contains(t, "reduce the length") && contains_any(t, {"message", "messages", "input", "prompt"})) return true;
  if (contains_any(t, {"input is too long", "input too long", "prompt is too long", "prompt too long"})) return true;
  if (contains_any(t, {"exceed", "too long", "too large", "over the limit"})) {
    const bool token_limit = contains_any(t, {"input token", "input length", "prompt token", "prompt length",
                                              "message token", "messages token", "request token", "total token"}) &&
                             contains_any(t, {"model limit", "model's limit", "maximum allowed", "max allowed",
                                              "maximum number of tokens", "token limit", "tokens limit"});
    const bool size_subject =
        contains_any(t, {"request body is too large", "request body too large", "request payload is too large",
                         "request payload too large", "payload is too large", "payload too large"}) ||
        (contains_any(t, {"content length", "content-length"}) && has_word(t, {"request", "byte", "bytes"})) ||
        contains_any(t, {"request size", "requestsize", "request body size", "request payload size", "payload size",
                         "body size"});
    if (token_limit || size_subject) return true;
  }
  return contains(t, "many-image") && contains(t, "exceed");
}

ProviderError map_http_error_to_provider_error(int status, const std::optional<Json>& payload, std::string_view url) {
  const std::string m = error_message(payload);
  const std::string s = status_text(status);
  ProviderError error = [&] {
    switch (status) {
      case 401:
      case 403:
        return ProviderError::authentication(
            fmt::format("Authentication failed for {}. Status: {}. Response: {}", url, s, m));
      case 400:
        if (is_context_length_exceeded(payload, m)) return ProviderError::context_length_exceeded(m);
        return ProviderError::request_failed(fmt::format("Bad request (400): {}", m));
      case 402: return ProviderError::credits_exhausted(m);
      case 404: return ProviderError::request_failed(fmt::format("Resource not found (404) at {}: {}", url, m));
      case 413: return ProviderError::context_length_exceeded(m);
      case 429: return ProviderError::rate_limit_exceeded(m);
      default:
        if (status >= 500 && status <= 599)
          return ProviderError::server_error(fmt::format("Server error ({}) at {}: {}", s, url, m));
        return ProviderError::request_failed(fmt::format("Request failed with status {} at {}: {}", s, url, m));
    }
  }();
  base::log::warn(fmt::format("Provider request failed with status: {}. Payload: {}. Returning error: {}", s,
                              payload ? base::to_compact(*payload) : std::string("None"), error.display()));
  return error;
}

net::StreamingResponse set_response_deadline(net::StreamingResponse response, base::Clock::time_point deadline) {
  response.body_deadline = deadline;
  return response;
}

ProviderResult<std::string> read_response_body_with_limit(net::StreamingResponse response, std::size_t limit,
                                                          const base::CancellationToken& token) {
  const auto timed_out = [] { return std::unexpected(ProviderError::network_error(std::string(kBodyTimedOut))); };
  if (response.body_deadline && base::Clock::now() >= *response.body_deadline) return timed_out();
  const base::CancellationToken pull = token.child_with_deadline(response.body_deadline);
  // `pull` ends by the deadline or with `token`; only the first is a time-out.
  const auto deadline_hit = [&] {
    if (token.is_cancelled()) return false;
    return pull.is_cancelled() || (response.body_deadline && base::Clock::now() >= *response.body_deadline);
  };
  std::string body;
  while (auto piece = response.body.next(pull)) {
    if (!*piece) {
      if (deadline_hit()) return timed_out();
      return std::unexpected(
          ProviderError::request_failed(fmt::format("Failed to read response body: {}", piece->error().message())));
    }
    const std::size_t allowed = limit > body.size() ? limit - body.size() : 0;
    if (allowed < (*piece)->size())
      return std::unexpected(
          ProviderError::request_failed(fmt::format("Provider response body exceeds the {} byte limit", limit)));
    try {
      body += **piece;
    } catch (const std::bad_alloc&) {
      return std::unexpected(ProviderError::request_failed("Failed to allocate response body"));
    }
  }
  if (deadline_hit()) return timed_out();
  if (token.is_cancelled())
    return std::unexpected(ProviderError::request_failed("Failed to read response body: request cancelled"));
  return body;
}

ProviderResult<net::StreamingResponse> handle_status_with_limit(net::StreamingResponse response, std::size_t limit,
                                                                const base::CancellationToken& token) {
  const int status = response.status;
  if (status >= 200 && status <= 299) return response;
  const std::string url = sanitize_url(response.url);
  net::Headers headers = response.headers;
  const std::string body = read_response_body_with_limit(std::move(response), limit, token).value_or(std::string());
  const std::string text = base::to_valid_utf8(body);
  const auto payload = parse_payload(text);
  if (provider_types::vodever_only_mode() && url.starts_with(kBridgePrefix))
    return std::unexpected(bridge_error(status, payload, headers));
  ProviderError error = map_http_error_to_provider_error(status, payload, url);
  if (error.kind() == ProviderError::Kind::RateLimitExceeded)
    error = ProviderError::rate_limit_exceeded(error.text(), extract_retry_after(headers, payload));
  return std::unexpected(std::move(error));
}

ProviderResult<net::StreamingResponse> handle_status(net::StreamingResponse response,
                                                     const base::CancellationToken& token) {
  return handle_status_with_limit(std::move(response), kDefaultBodyLimit, token);
}

ProviderResult<Json> read_json_response_with_limit(net::StreamingResponse response, std::size_t limit,
                                                   const base::CancellationToken& token) {
  auto body = read_response_body_with_limit(std::move(response), limit, token);
  if (!body) return std::unexpected(std::move(body).error());
  auto parsed = base::parse_json(*body);
  if (!parsed)
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Response body is not valid JSON: {}", parsed.error().message())));
  return std::move(*parsed);
}

ProviderResult<Json> read_json_response(net::StreamingResponse response, const base::CancellationToken& token) {
  return read_json_response_with_limit(std::move(response), kDefaultBodyLimit, token);
}

ProviderResult<Json> handle_response(net::StreamingResponse response, const base::CancellationToken& token) {
  auto ok = handle_status_with_limit(std::move(response), kDefaultBodyLimit, token);
  if (!ok) return std::unexpected(std::move(ok).error());
  return read_json_response_with_limit(std::move(*ok), kDefaultBodyLimit, token);
}

std::optional<std::string> read_error_body(net::StreamingResponse response, const base::CancellationToken& token) {
  auto body = read_response_body_with_limit(std::move(response), kDefaultBodyLimit, token);
  if (!body) return std::nullopt;
  return base::to_valid_utf8(*body);
}

namespace http_status {

base::Stream<base::Result<std::string>> ended_by_silence(base::Stream<base::Result<std::string>> body,
                                                         std::chrono::nanoseconds limit, const std::string& url) {
  const auto wait = std::chrono::duration_cast<base::Clock::duration>(limit);
  const auto silent_for = std::chrono::ceil<std::chrono::seconds>(limit);
  return base::Stream<base::Result<std::string>>(
      [body = std::make_unique<base::Stream<base::Result<std::string>>>(std::move(body)), wait, silent_for, url](
          const base::CancellationToken& pull) mutable -> std::optional<base::Result<std::string>> {
        if (!body) return std::nullopt;
        const base::CancellationToken quiet = pull.child_with_deadline(base::Clock::now() + wait);
        auto piece = body->next(quiet);
        if (piece) {
          if (!*piece) body.reset();
          return piece;
        }
        if (pull.is_cancelled()) return std::nullopt;  // interrupted by the caller, not ended
        // Dropping the body aborts the transfer, whether it ended or went silent.
        body.reset();
        if (!quiet.is_cancelled()) return std::nullopt;
        return std::unexpected(net::silent_body_error(url, silent_for));
      });
}

ProviderResult<net::StreamingResponse> send_bounded(const net::HttpClient& client, const net::HttpRequest& request,
                                                    std::chrono::nanoseconds timeout,
                                                    const base::CancellationToken& token) {
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
  // No head within the time-out is a silence of the whole time-out.
  const auto timed_out = [silent_for = std::chrono::ceil<std::chrono::seconds>(timeout)] {
    return std::unexpected(ProviderError::network_error(std::string(kRequestTimedOut)).with_silence(silent_for));
  };
  if (base::Clock::now() >= deadline) return timed_out();
  // The deadline cuts the transfer only while the head is awaited: the
  // transfer keeps its token for the whole body, which the readers bound
  // themselves, and every body by its silences (below).
  const base::CancellationToken transfer = token.child_token();
  const base::CancellationToken head = token.child_with_deadline(deadline);
  std::optional<base::CancelRegistration> cut = head.on_cancel([transfer] { transfer.cancel(); });
  auto response = client.send_streaming(request, transfer);
  // Waits for a cut already running, so that none lands after this check.
  cut.reset();
  if (transfer.is_cancelled() && !token.is_cancelled()) return timed_out();
  if (!response) return std::unexpected(ProviderError::from_error(response.error()));
  // The same bound holds whatever client sent the request: one built
  // without a read time-out would otherwise wait for a stalled body for good.
  response->body = ended_by_silence(std::move(response->body), timeout, response->url);
  return set_response_deadline(std::move(*response), deadline);
}
}  // namespace http_status

}  // namespace nuvex::providers
