#pragma once

// How an extension failure reaches an ACP client: as the protocol's internal
// error, with what was being done and why it failed in its data.

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/agents/extension/extension_error.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::agents::extension {

// Code -32603, message "Internal error", data the JSON string
// "<context>: <error's display text>".
jsonrpc::ErrorObject internal_error_with_context(const ExtensionError& error, std::string_view context);

// A success passes through unchanged.
template <class T>
std::expected<T, jsonrpc::ErrorObject> internal_err_ctx(ExtensionResult<T> result, std::string_view context) {
  if (!result) return std::unexpected(internal_error_with_context(result.error(), context));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace nuvex::agents::extension
