#pragma once

// The error a client-facing operation reports when one of its own messages
// to the client could not be delivered: the client's own error answer as it
// came, anything else an internal error naming what went wrong.

#include <expected>

#include "acp/result_ext.hpp"
#include "base/expected.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject send_error(const jsonrpc::CallError& error);

// A send's outcome as an ACP result.
inline AcpResult<void> sent(const base::Expected<void, jsonrpc::CallError>& outcome) {
  if (outcome) return {};
  return std::unexpected(send_error(outcome.error()));
}

}  // namespace nuvex::acp
