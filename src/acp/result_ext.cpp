#include "acp/result_ext.hpp"

#include "acp_sdk/errors.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject internal_error_with_data(std::string data) {
  return acp_sdk::internal_error(base::Json(std::move(data)));
}

jsonrpc::ErrorObject invalid_params_with_data(std::string data) {
  return acp_sdk::invalid_params(base::Json(std::move(data)));
}

jsonrpc::ErrorObject session_not_found(std::string_view session_id) {
  return acp_sdk::resource_not_found(base::Json("Session not found: " + std::string(session_id)));
}

jsonrpc::ErrorObject not_available_yet(std::string_view method) {
  std::string data;
  data.append("'").append(method).append("' is not available yet");
  return internal_error_with_data(std::move(data));
}

}  // namespace nuvex::acp
