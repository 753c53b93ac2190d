#pragma once

// The session's context on every request to a server, and the small helpers
// the handler shares: `_meta` lookups, the notification fan-out and the
// client's roots.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/service_error.hpp"

namespace nuvex::agents::mcp_client {

inline constexpr std::string_view kSessionIdKey = "agent-session-id";
inline constexpr std::string_view kWorkingDirKey = "agent-working-dir";
inline constexpr std::string_view kToolCallRequestIdKey = "agent-tool-call-request-id";

// `_meta` (an object, or absent) with the three context keys of any letter
// case removed and the given ones appended (empty texts are left out).
base::Json inject_session_context_into_extensions(std::optional<base::Json> meta, const std::string& session_id,
                                                  const std::optional<std::string>& working_dir,
                                                  const std::optional<std::string>& tool_call_request_id);

// Writes the context into `params._meta` by the request's method: "tools/call"
// gets all three keys, the list/read/get methods session and directory only,
// any other method nothing.
void inject_session_context_into_request(std::string_view method, base::Json& params, const std::string& session_id,
                                         const std::optional<std::string>& working_dir,
                                         const std::optional<std::string>& tool_call_request_id);

// The first key equal to `key` ignoring ASCII case; its text when it is a
// string, else none.
std::optional<std::string> meta_value(const base::Json& meta, std::string_view key);

// Queues a copy for every subscriber without waiting: a full one misses this
// copy, a closed one is removed. Call with `subscribers.mu` held.
void fan_out_notification(std::vector<base::Sender<mcp::ServerNotification>>& subscribers,
                          const mcp::ServerNotification& notification);

// The one root the client lists: its working directory.
base::Json working_dir_roots(const std::filesystem::path& directory);

// "notifications/cancelled" for an abandoned request.
base::Expected<void, mcp::ServiceError> send_cancel_message(mcp::ClientService& service, const base::Json& request_id,
                                                            std::string_view reason);

// Waits for the answer until `deadline` (a time-out of `timeout`, for the
// error) or the token; a request given up is announced to the server
// ("timed out", "operation cancelled").
base::Expected<base::Json, mcp::ServiceError> await_response(mcp::ClientService& service, mcp::PendingCall& call,
                                                             base::Deadline deadline, std::chrono::milliseconds timeout,
                                                             const base::CancellationToken& token);

}  // namespace nuvex::agents::mcp_client
