#pragma once

// Which session the running task works for, without passing it through every
// call: providers stamp it on their HTTP requests, command-line providers read
// it when they stream. The value belongs to the task that opened the scope;
// work spawned onto another thread starts without one and must be given its
// own scope.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task_local.hpp"
#include "net/http_client.hpp"

namespace nuvex::session_context {

inline constexpr std::string_view SESSION_ID_HEADER = "agent-session-id";

extern const base::TaskLocal<std::string> SESSION_ID;

// Runs `f` with the session id set (an absent id hides any outer one) and
// returns what it returns.
template <class F>
std::invoke_result_t<F&&> with_session_id(std::optional<std::string> session_id, F&& f) {
  base::TaskLocal<std::string>::Scope scope(SESSION_ID, std::move(session_id));
  return std::forward<F>(f)();
}

// The same items as `inner`, each pulled with the session id set, whichever
// scope the consumer pulls from.
template <class T>
base::Stream<T> with_session_id_stream(std::optional<std::string> session_id, base::Stream<T> inner) {
  return base::Stream<T>(
      [id = std::move(session_id), inner = std::move(inner)](const base::CancellationToken& token) mutable {
        return with_session_id(id, [&] { return inner.next(token); });
      });
}

// The running task's session id; nothing outside a scope or in a scope
// opened without one.
std::optional<std::string> current_session_id();

// Puts the current session id into one header of outgoing requests. Shared
// and immutable, so one hook serves every request of a client on any thread.
class RequestHook {
 public:
  // `header_name` must already be a valid header name in lower case.
  explicit RequestHook(std::string header_name) : header_name_(std::move(header_name)) {}

  const std::string& header_name() const { return header_name_; }

  // Drops every value of the header the caller set, then adds the current
  // session id when there is one. An id with a control character fails (an
  // HttpError of kind Builder) and the request must not be sent.
  base::Result<void> apply(net::HttpRequest& request) const;

 private:
  std::string header_name_;
};

// The hook for "agent-session-id".
std::shared_ptr<const RequestHook> session_id_request_builder();
// The hook for `header_name` (lower-cased), or for "agent-session-id" when
// none is given. Null when the name is not a valid HTTP header name.
std::shared_ptr<const RequestHook> session_id_request_builder_with_header_override(
    std::optional<std::string_view> header_name);

// $USER, else $LOGNAME, else "unknown"; a value that is not UTF-8 counts as
// unset.
std::string session_user();

}  // namespace nuvex::session_context
