#include "acp/result_ext.hpp"

#include "acp_sdk/errors.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject internal_error_with_data(std::string data) {
  return acp_sdk::internal_error(base::Json(std::move(data)));
}

jsonrpc::ErrorObject invalid_params_with_data(std::string data) {
  return acp_sdk::invalid_params(base::Json(std::move(data)));
}

jsonrpc::ErrorObject not_available_yet(std::string_view method) {
  std::string data;
  data.append("'").append(method).append("' is not available yet");
  return internal_error_with_data(std::move(data));
}

}  // namespace nuvex::acp
