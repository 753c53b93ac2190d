#pragma once

// Turns replies of model services into bodies or typed provider errors with
// the wording users see.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::providers {

using provider_types::ProviderError;
using provider_types::ProviderResult;

inline constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;

ProviderResult<net::StreamingResponse> handle_status(net::StreamingResponse response,
                                                     const base::CancellationToken& token = {});
ProviderResult<net::StreamingResponse> handle_status_with_limit(net::StreamingResponse response, std::size_t limit,
                                                                const base::CancellationToken& token = {});
ProviderResult<base::Json> handle_response(net::StreamingResponse response, const base::CancellationToken& token = {});
ProviderResult<base::Json> read_json_response(net::StreamingResponse response,
                                              const base::CancellationToken& token = {});
ProviderResult<base::Json> read_json_response_with_limit(net::StreamingResponse response, std::size_t limit,
                                                         const base::CancellationToken& token = {});
// Nothing when the body cannot be read for any reason.
std::optional<std::string> read_error_body(net::StreamingResponse response, const base::CancellationToken& token = {});
ProviderResult<std::string> read_response_body_with_limit(net::StreamingResponse response, std::size_t limit,
                                                          const base::CancellationToken& token = {});

namespace http_status {
// Sends within `timeout` and stores the deadline in the response for the
// body readers above. The body, however long it keeps coming, ends with the
// error of a read time-out (an HttpError whose `silent_for` is set) once
// nothing more came for `timeout`.
ProviderResult<net::StreamingResponse> send_bounded(const net::HttpClient& client, const net::HttpRequest& request,
                                                    std::chrono::nanoseconds timeout,
                                                    const base::CancellationToken& token = {});
// `body`, ended as above once nothing came for `limit`; `url` names the body
// in the error.
base::Stream<base::Result<std::string>> ended_by_silence(base::Stream<base::Result<std::string>> body,
                                                         std::chrono::nanoseconds limit, const std::string& url);
}  // namespace http_status

net::StreamingResponse set_response_deadline(net::StreamingResponse response, base::Clock::time_point deadline);

ProviderError map_http_error_to_provider_error(int status, const std::optional<base::Json>& payload,
                                               std::string_view url);
bool is_context_length_exceeded(const std::optional<base::Json>& payload, std::string_view text);
std::optional<std::chrono::nanoseconds> extract_retry_after(const net::Headers& headers,
                                                            const std::optional<base::Json>& payload);
std::optional<std::chrono::nanoseconds> parse_retry_after_header(std::string_view text);
std::optional<std::chrono::nanoseconds> duration_from_finite_secs(double seconds);
std::string sanitize_url(std::string_view url);
// A body as UTF-8 text, read in the charset its Content-Type names.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

namespace detail {
// The HTTP-date part of Retry-After, against a given "now" so it can be tested.
std::optional<std::chrono::nanoseconds> retry_after_date(std::string_view text,
                                                         std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace nuvex::providers
