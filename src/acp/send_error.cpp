#include "acp/send_error.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject send_error(const jsonrpc::CallError& error) {
  switch (error.kind) {
    case jsonrpc::CallError::Kind::Remote: return error.remote;
    case jsonrpc::CallError::Kind::Send:
      return internal_error_with_data("Failed to send to the client: " + error.detail);
    case jsonrpc::CallError::Kind::Closed: return internal_error_with_data("connection closed");
    case jsonrpc::CallError::Kind::Cancelled: return internal_error_with_data("cancelled");
  }
  return internal_error_with_data(error.detail);
}

}  // namespace nuvex::acp
