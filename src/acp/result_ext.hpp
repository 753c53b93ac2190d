#pragma once

// The one way a failure inside the ACP server becomes the error a client
// sees: an internal error or invalid params whose data is a JSON string with
// the failure's display text, optionally behind "<context>: ". A success
// passes through untouched. Handlers that want the failure's causes in the
// log log them before mapping; only the display text reaches the client.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

template <class T>
using AcpResult = base::Expected<T, jsonrpc::ErrorObject>;

// -32603 "Internal error" / -32602 "Invalid params" with `data` the string.
jsonrpc::ErrorObject internal_error_with_data(std::string data);
jsonrpc::ErrorObject invalid_params_with_data(std::string data);
// -32002 "Resource not found" with data "Session not found: <id>".
jsonrpc::ErrorObject session_not_found(std::string_view session_id);

// The display text of a failure. The general error shows only its outermost
// message: its causes are for the log.
inline std::string failure_text(const base::Error& error) { return error.message(); }
inline std::string failure_text(const std::error_code& error) { return error.message(); }
inline std::string failure_text(std::string_view text) { return std::string(text); }
template <class E>
requires requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
}
std::string failure_text(const E& error) { return error.display(); }

namespace detail {
// Plain std::expected parameters here: they deduce from every result type,
// base::Expected included (through its base).
template <class T, class E, class Make>
AcpResult<T> map_failure(std::expected<T, E>&& result, Make&& make) {
  if (result) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(make(failure_text(result.error())));
}

inline std::string with_context(std::string_view context, std::string text) {
  std::string data;
  data.reserve(context.size() + 2 + text.size());
  data.append(context).append(": ").append(text);
  return data;
}
}  // namespace detail

// Internal error; data = the failure text.
template <class T, class E>
AcpResult<T> internal_err(std::expected<T, E> result) {
  return detail::map_failure(std::move(result),
                             [](std::string text) { return internal_error_with_data(std::move(text)); });
}

// Internal error; data = context, ": ", the failure text.
template <class T, class E>
AcpResult<T> internal_err_ctx(std::expected<T, E> result, std::string_view context) {
  return detail::map_failure(std::move(result), [context](std::string text) {
    return internal_error_with_data(detail::with_context(context, std::move(text)));
  });
}

// Invalid params; data = context, ": ", the failure text.
template <class T, class E>
AcpResult<T> invalid_params_err_ctx(std::expected<T, E> result, std::string_view context) {
  return detail::map_failure(std::move(result), [context](std::string text) {
    return invalid_params_with_data(detail::with_context(context, std::move(text)));
  });
}

// The answer of an operation this build does not serve yet: an internal
// error whose data is "'<method>' is not available yet".
jsonrpc::ErrorObject not_available_yet(std::string_view method);

}  // namespace nuvex::acp
