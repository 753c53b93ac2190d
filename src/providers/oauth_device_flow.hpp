#pragma once

// The device-code sign-in (RFC 8628) that logins without a browser redirect
// share: ask for a device code, tell the user where to confirm it, and poll
// the token endpoint until the user has confirmed, refused, or the code has
// run out; and renewing the access token with the refresh token it gave.
//
// Where the code is shown: by default the flow puts it on the clipboard,
// opens the verification page and writes one line to standard error (never
// standard output, which may carry a protocol), the code and the page
// cleaned of terminal controls as any server text on a terminal. A caller that can show it
// better (an ACP client, which has no terminal) installs an announcer for
// the extent of the sign-in, and the flow hands the code to it instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/task_local.hpp"
#include "net/http_client.hpp"

namespace nuvex::providers::oauth_device_flow {

// (user code, verification address, seconds the code stays valid).
using DeviceCodeAnnouncer =
    std::function<void(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in)>;

namespace detail {
const base::TaskLocal<DeviceCodeAnnouncer>& announcer_slot();
}  // namespace detail

// Runs `body` on this thread with `announce` installed; an outer announcer
// comes back when it returns. Work `body` hands to other threads carries no
// announcer unless it takes `current_device_code_announcer` along.
template <class F>
decltype(auto) with_device_code_announce(DeviceCodeAnnouncer announce, F&& body) {
  base::TaskLocal<DeviceCodeAnnouncer>::Scope scope(detail::announcer_slot(), std::move(announce));
  return std::forward<F>(body)();
}

// The announcer in scope on this thread, if any.
const DeviceCodeAnnouncer* current_device_code_announcer();

// For the device flows: hands the code to the announcer in scope and returns
// true, or returns false when there is none (the flow then shows the code its
// own way).
bool announce_device_code(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in);

// A device or token endpoint answers a small form at once: this long
// without a byte from it is a host that will not answer.
inline constexpr std::chrono::seconds kReadTimeout{60};

// One vendor's endpoints, borrowed for one call.
struct DeviceFlowConfig {
  // Sent with every request of the flow and of the refresh.
  net::Headers headers{};
  std::string token_url{};
  std::string client_id{};
  // Needed by run_device_flow only.
  std::optional<std::string> device_auth_url{};
  std::optional<std::string> scope{};
  // Set: JSON request bodies; clear: form-encoded ones.
  bool json_body = false;
  // The longest silence of the server within each request of the flow and
  // of the refresh; a request as a whole has 600 s.
  std::chrono::seconds read_timeout = kReadTimeout;
};

struct DeviceFlowTokens {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  // When the answer was read plus its expires_in; none without one.
  std::optional<std::chrono::system_clock::time_point> expires_at{};
};

// The token endpoint refused a refresh. Travels inside the refresh's error,
// so callers can tell a dead refresh token from a network or format fault.
struct DeviceFlowTokenRefreshError {
  int status = 0;
  // The answer's "error" member, when the body reads as a token answer.
  std::optional<std::string> error{};
  std::string body{};  // invalid UTF-8 replaced

  // "token refresh failed (401 Unauthorized): <body>".
  std::string message() const;
};

// The device authorization endpoint's answer, its numbers already bounded:
// the code lives at most an hour and is polled every 1 to 60 seconds.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete{};
  std::chrono::seconds expires_in{300};
  std::chrono::seconds interval{5};
};

// The answer read, and its pages checked against the sign-in address rule
// (the refusal names the member and the address).
base::Result<DeviceCodeResponse> read_device_code_response(std::string_view body);

// What one poll answer means.
namespace poll {
struct Pending {};
struct SlowDown {};
}  // namespace poll
using PollOutcome = std::variant<DeviceFlowTokens, poll::Pending, poll::SlowDown>;

// Reads a poll answer of `status`: the body decides whatever the status (a
// pending sign-in is a 400 by the standard); a refusal, or a body that does
// not read, is the error.
base::Result<PollOutcome> read_poll_answer(int status, std::string_view body);

// The wait after a slow_down: five seconds longer, at most a minute.
std::chrono::seconds slowed_down(std::chrono::seconds interval);

// The whole sign-in; blocking. Every wait and request ends at once when
// `token` is cancelled.
base::Result<DeviceFlowTokens> run_device_flow(const net::HttpClient& client, const DeviceFlowConfig& config,
                                               const base::CancellationToken& token = {});

// A refusal is an error carrying a DeviceFlowTokenRefreshError.
base::Result<DeviceFlowTokens> refresh_device_flow_token(const net::HttpClient& client,
                                                         const DeviceFlowConfig& config,
                                                         const std::string& refresh_token,
                                                         const base::CancellationToken& token = {});

}  // namespace nuvex::providers::oauth_device_flow
