#pragma once

// The error objects an ACP agent answers with. The message is always the
// fixed text of the kind; what went wrong travels in `data`.

#include <cstdint>
#include <utility>

#include "base/json.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp_sdk {

inline constexpr std::int64_t kAuthRequired = -32000;
inline constexpr std::int64_t kResourceNotFound = -32002;

// -32603 "Internal error".
inline jsonrpc::ErrorObject internal_error() { return {jsonrpc::kInternalError, "Internal error", std::nullopt}; }
inline jsonrpc::ErrorObject internal_error(base::Json data) {
  return {jsonrpc::kInternalError, "Internal error", std::move(data)};
}

// -32602 "Invalid params".
inline jsonrpc::ErrorObject invalid_params() { return {jsonrpc::kInvalidParams, "Invalid params", std::nullopt}; }
inline jsonrpc::ErrorObject invalid_params(base::Json data) {
  return {jsonrpc::kInvalidParams, "Invalid params", std::move(data)};
}

// -32601 "Method not found"; without data for a name no method has.
inline jsonrpc::ErrorObject method_not_found() { return {jsonrpc::kMethodNotFound, "Method not found", std::nullopt}; }
inline jsonrpc::ErrorObject method_not_found(base::Json data) {
  return {jsonrpc::kMethodNotFound, "Method not found", std::move(data)};
}

// -32002 "Resource not found".
inline jsonrpc::ErrorObject resource_not_found(base::Json data) {
  return {kResourceNotFound, "Resource not found", std::move(data)};
}

// -32000 "Authentication required".
inline jsonrpc::ErrorObject auth_required() { return {kAuthRequired, "Authentication required", std::nullopt}; }
inline jsonrpc::ErrorObject auth_required(base::Json data) {
  return {kAuthRequired, "Authentication required", std::move(data)};
}

}  // namespace nuvex::acp_sdk
